#pragma once
// Sits between the uplink sender and the broker link: every message is stored before it is published
// and forgotten only when the broker has confirmed it, so a broker outage or a crash loses nothing.
// The backlog goes out oldest first, a bounded number at a time, from the event loop.
#include "outbox_store.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <map>

class IRabbitController;

class UplinkOutbox : public QObject {
    Q_OBJECT
public:
    static constexpr int kInFlight = 64;

    UplinkOutbox(IRabbitController& link, const QString& file, size_t max_messages, QObject* parent = nullptr);
    ~UplinkOutbox() override;

    size_t waiting() const { return entries_.size(); } // stored, not yet confirmed
    size_t in_flight() const { return in_flight_.size(); }
    // How long the oldest unconfirmed message has waited here (since it was stored, or since the
    // start for one found in the file); 0 when none waits.
    double oldest_age_seconds() const;

public slots:
    void send_data_by_routing_key(const QByteArray& data, const QString& routing_key);

private:
    enum class State { Waiting, Sent, Done };
    struct Entry {
        OutboxStore::Record record;
        State state = State::Waiting;
        std::chrono::steady_clock::time_point stored_at = std::chrono::steady_clock::now();
    };

    void schedule_send();
    void send_some();
    void on_confirmed(quint64 id);
    void on_failed(quint64 id);
    Entry* find(quint64 seq);
    void drop_oldest(size_t count);
    void forget_done();
    void write_removals();
    void after_settled();
    void warn_dropped(size_t count, quint64 last_seq);

    IRabbitController& link_;
    OutboxStore store_;
    size_t max_messages_;
    std::deque<Entry> entries_;
    std::map<quint64, quint64> in_flight_; // publish id -> seq
    qint64 live_bytes_ = 0;                // of entries_ in the file
    quint64 removed_up_to_ = 0;            // confirmed, marker not yet written
    quint64 dropped_ = 0;                  // since the outbox last had room
    size_t cursor_ = 0;                    // entries_[0, cursor_) were handed to the link this round
    bool send_scheduled_ = false;
    bool failed_in_round_ = false;
    QTimer retry_timer_;
};
