#pragma once
// One request and its reply over a blocking rabbitmq-c connection. Every step is bounded in time.
#include <QByteArray>
#include <QString>

#include <chrono>
#include <memory>

struct ClientOptions;

class AmqpRoundTrip {
public:
    enum class Result { Reply, TimedOut, Failed };

    explicit AmqpRoundTrip(const ClientOptions& options);
    ~AmqpRoundTrip();
    AmqpRoundTrip(const AmqpRoundTrip&) = delete;
    AmqpRoundTrip& operator=(const AmqpRoundTrip&) = delete;

    // Connects, logs in, and binds the reply queue before anything is sent.
    bool open();
    bool publish(const QByteArray& request);
    // Waits for the reply whose "cmd_id" is the request's; other messages are skipped.
    Result wait_reply(QByteArray& reply);
    // Why the last step failed; never holds the broker password.
    QString error() const { return error_; }

private:
    struct Connection;

    bool fail(const QString& text);
    bool check_rpc(const char* step);

    const ClientOptions& options_;
    std::unique_ptr<Connection> connection_;
    std::chrono::steady_clock::time_point deadline_;
    QByteArray reply_queue_;
    QByteArray login_user_; // sent as user-id: the service obeys only the users it lists
    QString error_;
};
