#pragma once
// The test's side of the broker: settings from scripts/broker-env, an independent pika client,
// rabbitmqctl, and waiting on the Qt event loop.
#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

struct BrokerSettings {
    QString host = QStringLiteral("127.0.0.1");
    int port = 5679;
    QString user;
    QString password;
    QString vhost;
    QString exchange;
    QString url() const; // amqp://user:password@host:port/

    static BrokerSettings from_environment();
};

// Runs the event loop until `done` holds or `timeout_ms` passed; returns `done()`.
bool spin_until(const std::function<bool()>& done, int timeout_ms);
void spin_for(int ms);

// One run of tests/broker/amqp_peer.py; returns its standard output, empty and a test failure on error.
QByteArray run_peer(const QStringList& args, int timeout_ms = 30000);
void peer_publish(const QString& routing_key, const QByteArray& body, int count = 1);
QJsonObject peer_queue_info(const QString& queue);
// rabbitmqctl against the project's node; true on exit status 0.
bool rabbitmqctl(const QStringList& args, int timeout_ms = 120000);

// A private queue bound with the given keys, consumed by an independent client until destroyed.
class PeerListener {
public:
    explicit PeerListener(const QStringList& keys);
    ~PeerListener();
    bool ready() const { return ready_; }
    // Messages seen so far, each {"routing_key", "body_hex", "content_type", ...}.
    QList<QJsonObject> messages();
    bool wait_for(int count, int timeout_ms);

private:
    void read_output();
    std::unique_ptr<QProcess> process_;
    QByteArray pending_;
    QList<QJsonObject> messages_;
    bool ready_ = false;
};
