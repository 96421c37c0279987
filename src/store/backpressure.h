#pragma once
// Whether the outbox is too full to take the rows of another profile or event read. Reading stops
// (the meters keep their rows, the positions stay) until the broker has drained it below its caps.
#include <QJsonObject>

#include <cstdint>
#include <functional>
#include <string>

class Backpressure {
public:
    Backpressure(int64_t max_messages, int64_t max_bytes);

    // The outbox's depth after each change; logs once when holding starts and once when it ends.
    void update(int64_t messages, int64_t bytes);
    bool holding() const { return holding_; }
    // A read of `meter_id` that had to be left out while holding.
    void count_held_read(const std::string& meter_id);
    // Told when holding starts (true) or ends (false), and of every read held back, so that the
    // polling side can read those meters again as soon as there is room.
    void set_listeners(std::function<void(bool holding)> holding_changed,
                       std::function<void(const std::string& meter_id)> read_held);

    // The "outbox" part of the service status.
    QJsonObject status() const;

private:
    int64_t max_messages_;
    int64_t max_bytes_;
    int64_t messages_ = 0;
    int64_t bytes_ = 0;
    bool holding_ = false;
    int64_t held_reads_ = 0;    // since holding started
    int64_t hold_periods_ = 0;  // since the start of the service
    qint64 holding_since_ = 0;  // ms since the epoch, 0 when not holding
    std::function<void(bool)> holding_changed_;
    std::function<void(const std::string&)> read_held_;
};
