#pragma once
// Sits between the uplink sender and the broker link: every message is stored in the service's
// database before it is published and deleted only when the broker has confirmed it, so a broker
// outage or a crash loses nothing. Nothing is ever dropped: when the outbox reaches its caps the
// backpressure gate holds back new profile and event reads instead. The backlog goes out oldest
// first, a bounded number at a time, from the event loop.
#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

class Backpressure;
class IRabbitController;
class ServiceDb;

class UplinkOutbox : public QObject {
    Q_OBJECT
public:
    static constexpr int kInFlight = 64;

    // `gate` (may be null) is told the depth after every change.
    UplinkOutbox(IRabbitController& link, ServiceDb& db, Backpressure* gate, QObject* parent = nullptr);
    ~UplinkOutbox() override;

    size_t waiting() const { return entries_.size(); } // stored, not yet confirmed
    size_t in_flight() const { return in_flight_.size(); }
    int64_t stored_bytes() const { return live_bytes_; }
    // How long the oldest unconfirmed message has waited here (since it was stored, or since the
    // start for one found in the database); 0 when none waits.
    double oldest_age_seconds() const;

public slots:
    void send_data_by_routing_key(const QByteArray& data, const QString& routing_key);

private:
    enum class State { Waiting, Sent, Done };
    struct Entry {
        int64_t seq = 0;
        int64_t size = 0;
        State state = State::Waiting;
        std::chrono::steady_clock::time_point stored_at = std::chrono::steady_clock::now();
    };

    void load();
    void schedule_send();
    void send_some();
    void on_confirmed(quint64 id);
    void on_failed(quint64 id);
    Entry* find(int64_t seq);
    void forget_done();
    void write_removals();
    void after_settled();
    void report_depth();

    IRabbitController& link_;
    ServiceDb& db_;
    Backpressure* gate_;
    std::deque<Entry> entries_;
    std::map<quint64, int64_t> in_flight_; // publish id -> seq
    std::vector<int64_t> confirmed_;       // deleted from the database at the next pass, in one go
    int64_t live_bytes_ = 0;
    size_t cursor_ = 0; // entries_[0, cursor_) were handed to the link this round
    bool send_scheduled_ = false;
    bool failed_in_round_ = false;
    QTimer retry_timer_;
};
