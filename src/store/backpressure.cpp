#include "backpressure.h"

#include <QDateTime>

#include <algorithm>
#include <utility>

#include <easylogging++.h>

namespace {
// Below the caps by this share before reading resumes, so that a full outbox does not flap between
// holding and reading with every confirmation.
constexpr int64_t kResumeBelowPercent = 90;
} // namespace

Backpressure::Backpressure(int64_t max_messages, int64_t max_bytes)
    : max_messages_(std::max<int64_t>(max_messages, 1))
    , max_bytes_(std::max<int64_t>(max_bytes, 1))
{
}

void Backpressure::update(int64_t messages, int64_t bytes)
{
    messages_ = messages;
    bytes_ = bytes;
    if (!holding_ && (messages >= max_messages_ || bytes >= max_bytes_)) {
        holding_ = true;
        held_reads_ = 0;
        ++hold_periods_;
        holding_since_ = QDateTime::currentMSecsSinceEpoch();
        CLOG(WARNING, "default") << "Outbox full:" << messages << "messages," << bytes << "bytes (caps" << max_messages_
                                 << "messages," << max_bytes_
                                 << "bytes). Holding back profile and event reads until the broker takes them";
        if (holding_changed_)
            holding_changed_(true);
        return;
    }
    if (holding_ && messages * 100 < max_messages_ * kResumeBelowPercent
        && bytes * 100 < max_bytes_ * kResumeBelowPercent) {
        holding_ = false;
        holding_since_ = 0;
        CLOG(INFO, "default") << "Outbox has room again:" << messages << "messages," << bytes
                              << "bytes. Profile and event reads resume;" << held_reads_ << "reads were held back";
        if (holding_changed_)
            holding_changed_(false);
    }
}

void Backpressure::count_held_read(const std::string& meter_id)
{
    ++held_reads_;
    if (read_held_)
        read_held_(meter_id);
}

void Backpressure::set_listeners(std::function<void(bool)> holding_changed,
                                 std::function<void(const std::string&)> read_held)
{
    holding_changed_ = std::move(holding_changed);
    read_held_ = std::move(read_held);
}

QJsonObject Backpressure::status() const
{
    QJsonObject o;
    o.insert(QStringLiteral("messages"), static_cast<double>(messages_));
    o.insert(QStringLiteral("bytes"), static_cast<double>(bytes_));
    o.insert(QStringLiteral("max_messages"), static_cast<double>(max_messages_));
    o.insert(QStringLiteral("max_bytes"), static_cast<double>(max_bytes_));
    o.insert(QStringLiteral("holding"), holding_);
    o.insert(QStringLiteral("held_reads"), static_cast<double>(held_reads_));
    o.insert(QStringLiteral("hold_periods"), static_cast<double>(hold_periods_));
    if (holding_since_ != 0)
        o.insert(QStringLiteral("holding_since"),
                 QDateTime::fromMSecsSinceEpoch(holding_since_, Qt::UTC).toString(Qt::ISODate));
    return o;
}
