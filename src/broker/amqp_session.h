#pragma once
// One broker connection over librabbitmq. Every call blocks, bounded by the given time-outs, so a
// session belongs to the broker thread. Channel 1 consumes and carries plain publishes; channel 2
// is in confirm mode for persistent publishes whose arrival must be known.
#include "amqp_url.h"
#include "link_messages.h"

#include <amqp.h>

#include <deque>
#include <functional>
#include <string>
#include <utility>

class AmqpSession {
public:
    struct Handlers {
        // Already acknowledged. user_id: the AMQP user-id property, which the broker checks against the
        // publishing connection's user; empty when the publisher set none.
        std::function<void(QByteArray body, QByteArray user_id)> delivery;
        std::function<void(quint64 id, bool ok, const QString& why)> settled; // confirming channel
    };

    explicit AmqpSession(Handlers handlers);
    ~AmqpSession();
    AmqpSession(const AmqpSession&) = delete;
    AmqpSession& operator=(const AmqpSession&) = delete;

    bool connect_socket(const AmqpEndpoint& endpoint, const LinkTimeouts& timeouts);
    int socket_fd() const;
    bool login(const AmqpEndpoint& endpoint, const std::string& vhost, const LinkTimeouts& timeouts);
    bool declare_queue(const std::string& queue, bool quorum);
    bool bind_queue(const std::string& queue, const std::string& exchange, const std::string& key);
    bool consume(const std::string& queue);
    // False only when the connection is unusable; a message the broker can never take is settled as failed.
    bool publish(const std::string& exchange, const OutgoingMessage& message);
    // Handles what the broker has sent so far without waiting for more. False when the connection is gone.
    bool pump();
    bool has_buffered_input() const;
    int heartbeat_seconds() const;
    void close_politely(const LinkTimeouts& timeouts);
    // Closes the socket; unconfirmed publishes are settled as failed.
    void release(const QString& why);
    const QString& error() const { return error_; }

private:
    bool check(amqp_rpc_reply_t reply, const char* what);
    bool handle_other_frame();
    void settle(uint64_t tag, bool multiple, bool ok);

    Handlers handlers_;
    amqp_connection_state_t conn_ = nullptr;
    amqp_socket_t* socket_ = nullptr;
    bool logged_in_ = false;
    bool closed_by_peer_ = false;
    uint64_t next_confirm_tag_ = 1;
    std::deque<std::pair<uint64_t, quint64>> unconfirmed_; // delivery tag, publish id
    QString error_;
};
