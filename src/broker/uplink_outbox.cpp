#include "uplink_outbox.h"

#include "irabbit_controller.h"

#include <easylogging++.h>

#include <algorithm>

namespace {
constexpr int kRetryPauseMs = 1000;           // after the broker refused a message on a live connection
constexpr qint64 kRewriteFrom = 4 * 1024 * 1024; // smaller files are not worth rewriting
constexpr quint64 kDropWarningEvery = 1000;
} // namespace

UplinkOutbox::UplinkOutbox(IRabbitController& link, const QString& file, size_t max_messages, QObject* parent)
    : QObject(parent)
    , link_(link)
    , store_(file)
    , max_messages_(std::max<size_t>(max_messages, 1))
{
    std::deque<OutboxStore::Record> stored;
    if (store_.open(stored)) {
        for (const OutboxStore::Record& r : stored) {
            entries_.push_back({r, State::Waiting, std::chrono::steady_clock::now()});
            live_bytes_ += r.size;
        }
        CLOG(INFO, "default") << "Outbox." << file.toStdString() << "holds" << entries_.size()
                              << "messages for the broker";
        if (entries_.size() > max_messages_)
            drop_oldest(entries_.size() - max_messages_);
    }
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

void UplinkOutbox::send_data_by_routing_key(const QByteArray& data, const QString& routing_key)
{
    const QByteArray key = routing_key.toUtf8();
    if (key.isEmpty() || key.size() > 255) {
        // The link can never publish it; it says why and drops it.
        link_.send_data_by_routing_key(data, routing_key);
        return;
    }
    Entry entry;
    if (!store_.is_open() || !store_.append(key, data, entry.record)) {
        CLOG(WARNING, "default") << "Outbox. Message for" << key.toStdString()
                                 << "could not be stored; sending it without a guarantee";
        link_.send_data_by_routing_key(data, routing_key);
        return;
    }
    entries_.push_back(entry);
    live_bytes_ += entry.record.size;
    if (entries_.size() > max_messages_)
        drop_oldest(entries_.size() - max_messages_);
    schedule_send();
}

void UplinkOutbox::schedule_send()
{
    // Queued, so that a burst from one meter reply is synced once and the caller is not held up.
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
    // Nothing goes out that a power loss could take back from the file; a failed sync is logged and
    // the data still sits in the page cache, which survives a crash of the process.
    store_.sync();
    while (in_flight_.size() < static_cast<size_t>(kInFlight) && cursor_ < entries_.size()) {
        Entry& e = entries_[cursor_];
        if (e.state != State::Waiting) {
            ++cursor_;
            continue;
        }
        QByteArray key;
        QByteArray body;
        if (!store_.read(e.record, key, body)) {
            CLOG(WARNING, "default") << "Outbox. Stored message" << static_cast<unsigned long>(e.record.seq) << "in" << store_.path().toStdString()
                                     << "cannot be read back; dropped";
            e.state = State::Done;
            ++cursor_;
            continue;
        }
        const quint64 id = link_.publish_with_confirm(body, QString::fromUtf8(key));
        if (id == 0) {
            // Down: connected() starts the next round. Up but refusing (its queue is full): later.
            if (link_.is_connected())
                retry_timer_.start();
            break;
        }
        in_flight_[id] = e.record.seq;
        e.state = State::Sent;
        ++cursor_;
    }
    forget_done();
}

UplinkOutbox::Entry* UplinkOutbox::find(quint64 seq)
{
    auto it = std::lower_bound(entries_.begin(), entries_.end(), seq,
                               [](const Entry& e, quint64 s) { return e.record.seq < s; });
    return it != entries_.end() && it->record.seq == seq ? &*it : nullptr;
}

void UplinkOutbox::on_confirmed(quint64 id)
{
    const auto it = in_flight_.find(id);
    if (it == in_flight_.end())
        return;
    if (Entry* e = find(it->second))
        e->state = State::Done;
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
    quint64 last = 0;
    while (!entries_.empty() && entries_.front().state == State::Done) {
        last = entries_.front().record.seq;
        live_bytes_ -= entries_.front().record.size;
        entries_.pop_front();
        if (cursor_ > 0)
            --cursor_;
    }
    if (entries_.size() < max_messages_)
        dropped_ = 0;
    if (last == 0)
        return;
    if (entries_.empty()) {
        store_.clear();
        live_bytes_ = 0;
        removed_up_to_ = 0;
        return;
    }
    // One marker per pass of the event loop rather than one per confirmation.
    removed_up_to_ = last;
    schedule_send();
}

void UplinkOutbox::write_removals()
{
    if (removed_up_to_ == 0)
        return;
    store_.remove_up_to(removed_up_to_);
    removed_up_to_ = 0;
    if (store_.file_size() >= kRewriteFrom && store_.file_size() >= 2 * live_bytes_) {
        std::deque<OutboxStore::Record> live;
        for (const Entry& e : entries_)
            live.push_back(e.record);
        if (store_.rewrite(live))
            for (size_t i = 0; i < entries_.size(); ++i)
                entries_[i].record = live[i];
    }
}

void UplinkOutbox::drop_oldest(size_t count)
{
    quint64 last = 0;
    // One still in flight stays counted in the window; its confirmation finds nothing to remove.
    for (size_t i = 0; i < count && !entries_.empty(); ++i) {
        const Entry& e = entries_.front();
        last = e.record.seq;
        live_bytes_ -= e.record.size;
        entries_.pop_front();
        if (cursor_ > 0)
            --cursor_;
    }
    if (last == 0)
        return;
    store_.remove_up_to(last);
    warn_dropped(count, last);
}

void UplinkOutbox::warn_dropped(size_t count, quint64 last_seq)
{
    // One line at the start of an overflow and then one per thousand, each with the running total.
    const quint64 before = dropped_;
    dropped_ += count;
    if (before == 0 || before / kDropWarningEvery != dropped_ / kDropWarningEvery)
        CLOG(WARNING, "default") << "Outbox. Full with" << max_messages_ << "messages: dropped the oldest," << static_cast<unsigned long>(dropped_)
                                 << "lost so far, last lost message" << static_cast<unsigned long>(last_seq);
}

double UplinkOutbox::oldest_age_seconds() const
{
    for (const Entry& entry : entries_) {
        if (entry.state != State::Done)
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - entry.stored_at).count();
    }
    return 0;
}
