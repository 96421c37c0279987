#include "uplink_outbox.h"

#include "backpressure.h"
#include "irabbit_controller.h"
#include "service_db.h"

#include <easylogging++.h>

#include <algorithm>

namespace {
constexpr int kRetryPauseMs = 1000; // after the broker refused a message on a live connection
constexpr int kLoadPage = 1000;
} // namespace

UplinkOutbox::UplinkOutbox(IRabbitController& link, ServiceDb& db, Backpressure* gate, QObject* parent)
    : QObject(parent)
    , link_(link)
    , db_(db)
    , gate_(gate)
{
    load();
    retry_timer_.setSingleShot(true);
    retry_timer_.setInterval(kRetryPauseMs);
    connect(&retry_timer_, &QTimer::timeout, this, &UplinkOutbox::schedule_send);
    connect(&link_, &IRabbitController::connected, this, [this] {
        retry_timer_.stop();
        schedule_send();
    });
    connect(&link_, &IRabbitController::publish_confirmed, this, &UplinkOutbox::on_confirmed);
    connect(&link_, &IRabbitController::publish_failed, this, &UplinkOutbox::on_failed);
    schedule_send();
}

UplinkOutbox::~UplinkOutbox() { write_removals(); }

void UplinkOutbox::load()
{
    std::vector<OutboxRow> rows;
    int64_t after = 0;
    while (db_.outbox_after(after, kLoadPage, rows) && !rows.empty()) {
        for (const OutboxRow& r : rows) {
            const int64_t size = r.routing_key.size() + r.body.size();
            entries_.push_back({r.seq, size, State::Waiting});
            live_bytes_ += size;
        }
        after = rows.back().seq;
    }
    CLOG(INFO, "default") << "Outbox." << db_.path().toStdString() << "holds" << entries_.size()
                          << "messages for the broker";
    report_depth();
}

void UplinkOutbox::report_depth()
{
    if (gate_ != nullptr)
        gate_->update(static_cast<int64_t>(entries_.size()), live_bytes_);
}

void UplinkOutbox::send_data_by_routing_key(const QByteArray& data, const QString& routing_key)
{
    const QByteArray key = routing_key.toUtf8();
    if (key.isEmpty() || key.size() > 255) {
        // The link can never publish it; it says why and drops it.
        link_.send_data_by_routing_key(data, routing_key);
        return;
    }
    const int64_t seq = db_.outbox_add(key, data);
    if (seq == 0) {
        CLOG(WARNING, "default") << "Outbox. Message for" << key.toStdString()
                                 << "could not be stored; sending it without a guarantee";
        link_.send_data_by_routing_key(data, routing_key);
        return;
    }
    const int64_t size = key.size() + data.size();
    entries_.push_back({seq, size, State::Waiting});
    live_bytes_ += size;
    report_depth();
    schedule_send();
}

void UplinkOutbox::schedule_send()
{
    // Queued, so that a burst is handled in one pass. A message may go out before its transaction
    // is committed: should that transaction be lost, so is the read position that followed it, and
    // the rows are read and sent again (a duplicate, never a loss).
    if (send_scheduled_)
        return;
    send_scheduled_ = true;
    QMetaObject::invokeMethod(this, &UplinkOutbox::send_some, Qt::QueuedConnection);
}

void UplinkOutbox::send_some()
{
    send_scheduled_ = false;
    write_removals();
    if (!link_.is_connected() || failed_in_round_ || retry_timer_.isActive())
        return;
    std::vector<OutboxRow> rows;
    while (in_flight_.size() < static_cast<size_t>(kInFlight) && cursor_ < entries_.size()) {
        if (entries_[cursor_].state != State::Waiting) {
            ++cursor_;
            continue;
        }
        const int64_t seq = entries_[cursor_].seq;
        if (rows.empty() || rows.back().seq < seq) {
            if (!db_.outbox_after(seq - 1, kInFlight, rows) || rows.empty()) {
                CLOG(WARNING, "default") << "Outbox. Stored messages from" << static_cast<long long>(seq)
                                         << "cannot be read back; trying again later";
                retry_timer_.start();
                break;
            }
        }
        const auto row = std::lower_bound(rows.begin(), rows.end(), seq,
                                          [](const OutboxRow& r, int64_t s) { return r.seq < s; });
        if (row == rows.end() || row->seq != seq) {
            // Deleted by hand behind the service's back: nothing to send.
            entries_[cursor_].state = State::Done;
            ++cursor_;
            continue;
        }
        const quint64 id = link_.publish_with_confirm(row->body, QString::fromUtf8(row->routing_key));
        if (id == 0) {
            // Down: connected() starts the next round. Up but refusing (its queue is full): later.
            if (link_.is_connected())
                retry_timer_.start();
            break;
        }
        in_flight_[id] = seq;
        entries_[cursor_].state = State::Sent;
        ++cursor_;
    }
    forget_done();
}

UplinkOutbox::Entry* UplinkOutbox::find(int64_t seq)
{
    auto it = std::lower_bound(entries_.begin(), entries_.end(), seq,
                               [](const Entry& e, int64_t s) { return e.seq < s; });
    return it != entries_.end() && it->seq == seq ? &*it : nullptr;
}

void UplinkOutbox::on_confirmed(quint64 id)
{
    const auto it = in_flight_.find(id);
    if (it == in_flight_.end())
        return;
    if (Entry* e = find(it->second)) {
        e->state = State::Done;
        confirmed_.push_back(e->seq);
    }
    in_flight_.erase(it);
    forget_done();
    after_settled();
}

void UplinkOutbox::on_failed(quint64 id)
{
    const auto it = in_flight_.find(id);
    if (it == in_flight_.end())
        return;
    if (Entry* e = find(it->second); e && e->state == State::Sent)
        e->state = State::Waiting;
    in_flight_.erase(it);
    // Later messages must not overtake this one: stop until every outstanding one has settled, then
    // start again from the oldest.
    failed_in_round_ = true;
    after_settled();
}

void UplinkOutbox::after_settled()
{
    if (failed_in_round_ && in_flight_.empty()) {
        failed_in_round_ = false;
        cursor_ = 0;
        // A lost connection: connected() cuts the pause short. A refusal on a live one: not at once.
        retry_timer_.start();
        return;
    }
    schedule_send();
}

void UplinkOutbox::forget_done()
{
    bool removed = false;
    while (!entries_.empty() && entries_.front().state == State::Done) {
        live_bytes_ -= entries_.front().size;
        entries_.pop_front();
        if (cursor_ > 0)
            --cursor_;
        removed = true;
    }
    if (removed)
        report_depth();
}

void UplinkOutbox::write_removals()
{
    if (confirmed_.empty())
        return;
    // One transaction per pass of the event loop rather than one per confirmation. A delete lost to
    // a crash only sends that message again.
    ServiceDb::Batch batch(db_);
    for (int64_t seq : confirmed_)
        db_.outbox_remove(seq);
    confirmed_.clear();
}

double UplinkOutbox::oldest_age_seconds() const
{
    for (const Entry& entry : entries_) {
        if (entry.state != State::Done)
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - entry.stored_at).count();
    }
    return 0;
}
