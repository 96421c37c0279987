#pragma once
// One line: what can carry one conversation at a time (the serial port, one gateway's host:port,
// or a single TCP meter). It keeps its own queue of meters and serves them strictly one at a
// time, script by script, over whatever meter link the engine binds to it; its guard time
// resets a meter whose link never reports back.
#include "exchange_status_controller.h"
#include "meter_guard.h"
#include "meter_queue.h"
#include "records.h"

#include <QObject>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The meter link a line talks through while it serves a meter (see LineLink). A line without one
// sends its requests out as signals instead.
class LineSink {
public:
    virtual void connect_to_meter(const DeviceDescription& meter, const MeterAccessPolicy& policy) = 0;
    virtual void disconnect_from_meter(const DeviceDescription& meter) = 0;
    virtual void execute_script(const MeterExchangeScript& script) = 0;

protected:
    ~LineSink() = default;
};

class Line : public QObject {
    Q_OBJECT
public:
    Line(std::string key, ExchangeStatusController& store, QObject* parent = nullptr);

    // Told of every meter's final status; the line is free for its next meter then. A plain call,
    // not a connection: the engine keeps a line per endpoint, thousands of them.
    using FinishedHandler = std::function<void(Line* line, const MeterQueueEntry& entry, Status_execute_task status)>;
    void set_finished_handler(FinishedHandler handler) { finished_ = std::move(handler); }
    // The link the requests go to, or nullptr for the signals.
    void set_sink(LineSink* sink) { sink_ = sink; }

    const std::string& key() const { return key_; }
    void set_answer_timeout(uint16_t timeout_sec);

    void enqueue(MeterQueueEntry entry);
    std::size_t waiting() const { return queue_.size() - head_; }
    // Queue number of the next meter; the lowest goes first when only one session is allowed.
    uint64_t front_sequence() const;
    // The meter that start_next() serves; null when none waits.
    const MeterQueueEntry* front() const { return waiting() == 0 ? nullptr : &queue_[head_]; }
    // Drops the waiting entries for which `drop` holds and returns them.
    template <typename Pred>
    std::vector<MeterQueueEntry> drop_waiting(Pred drop);

    // Serving a meter (or waiting for the link to come free to serve one).
    bool in_session() const { return serving_ != nullptr; }
    const MeterQueueEntry* current() const { return serving_ ? &serving_->entry : nullptr; }
    // Takes the next waiting meter and connects to it.
    void start_next();
    // Ends the current meter as no_answer when its guard time has run out.
    void check_guard();

signals:
    void connect_to_meter(const DeviceDescription& meter, const MeterAccessPolicy& policy);
    void disconnect_from_meter(const DeviceDescription& meter);
    void execute_script(const MeterExchangeScript& script);

public slots:
    void on_meters_state_changed(DLMSControllerStates state);
    void on_client_busy_changed(bool is_busy);
    void script_done(const DeviceDescription& meter, const MeterExchangeScript& meter_script, bool is_successful);
    void on_no_meter_exchange(const DeviceDescription& lost_meter);
    // A follow-up script of the meter in progress, run behind the last script of its OBIS code.
    void add_script_force(const MeterExchangeScript& meter_script);

private:
    enum class Step { Idle, WaitingClient, WaitingConnection, WaitingScript };

    // The meter being served and where its run stands. Held only while a meter is served: a line
    // a meter, most lines wait a round with nothing to do.
    struct Serving {
        Serving(MeterQueueEntry e, Clock& clock) : entry(std::move(e)), guard(clock) {}
        MeterQueueEntry entry;
        std::vector<MeterExchangeScript> scripts;
        std::size_t script_head = 0;
        bool success = true;
        // OBIS code of the first script that failed or never got its answer.
        std::string failed_obis;
        Step step = Step::Idle;
        MeterGuard guard;
    };

    Step step() const { return serving_ ? serving_->step : Step::Idle; }

    void begin_meter();
    void count_connection_attempt();
    void start_task_requests();
    void run_front_script();
    void call_next_script();
    void note_failure_at_head();
    void finish_meter(Status_execute_task status, bool reset_link);
    Status_execute_task status_done_or_partially_completed() const;

    std::string key_;
    ExchangeStatusController& status_store_;
    std::vector<MeterQueueEntry> queue_;
    std::size_t head_ = 0;
    std::unique_ptr<Serving> serving_;
    bool client_busy_ = false;
    uint16_t answer_timeout_sec_ = 3;
    FinishedHandler finished_;
    LineSink* sink_ = nullptr;
};

template <typename Pred>
std::vector<MeterQueueEntry> Line::drop_waiting(Pred drop)
{
    std::vector<MeterQueueEntry> dropped;
    std::vector<MeterQueueEntry> kept;
    for (std::size_t i = head_; i < queue_.size(); ++i)
        (drop(queue_[i]) ? dropped : kept).push_back(std::move(queue_[i]));
    queue_ = std::move(kept);
    head_ = 0;
    return dropped;
}
