#pragma once
// The service's one connection to the AMQP broker: consumes the command queue and publishes to one
// exchange. The connection runs on a thread of its own; everything here runs on the caller's loop.
#include "link_messages.h"

#include <QObject>
#include <QQueue>

#include <memory>

class BrokerThread;

class IRabbitController : public QObject {
    Q_OBJECT
public:
    IRabbitController(const QString& conn_path, const QString& vhost, const QString& queue_name,
                      const QString& exchange_name, const QString& routing_key, const QStringList& binding_keys,
                      QObject* parent = nullptr);
    ~IRabbitController() override;

    bool isQueueDeclared() const { return queue_declared_; }
    QString get_version() const;
    bool is_connected() const { return connected_; }
    // Time-outs and reconnection pauses; takes effect at the next connect_to_rabbit().
    void set_link_timeouts(const LinkTimeouts& timeouts) { timeouts_ = timeouts; }
    // Declares the command queue as a quorum queue (replicated over a cluster); takes effect at the
    // next connect_to_rabbit(). A queue that exists already keeps its type: the broker refuses the
    // declaration until it is deleted.
    void set_quorum_queue(bool quorum) { quorum_queue_ = quorum; }
    // Persistent publish on a confirming channel. Returns 0 when nothing was sent; otherwise exactly
    // one of publish_confirmed(id) or publish_failed(id) follows.
    quint64 publish_with_confirm(const QByteArray& data, const QString& routing_key);

signals:
    void data_received(const QByteArray& data);
    // The same message with its AMQP user-id, which the broker has checked against the publisher's
    // login; empty when the publisher set none.
    void data_received_from(const QByteArray& data, const QString& user_id);
    void connected();
    void disconnected();
    void publish_confirmed(quint64 id);
    void publish_failed(quint64 id);

public slots:
    void connect_to_rabbit();
    void disconnect_from_rabbit();
    void send_data_by_routing_key(const QByteArray& data, const QString& routing_key);
    void send_data(const QByteArray& data);

protected slots:
    virtual void amqp_connected();
    virtual void amqp_disconnected();
    virtual void amqp_declared();
    virtual void messageReceived() = 0;

protected:
    struct ReceivedMessage {
        QByteArray data;
        QString user_id;
    };
    bool has_received_message() const { return !received_.isEmpty(); }
    ReceivedMessage take_received_message() { return received_.dequeue(); }

private:
    bool accept_for_sending(const QString& routing_key) const;
    void on_queue_bound();
    void drain_link_events();
    void handle(const LinkEvent& event);

    QString conn_path_;
    QString vhost_;
    QString routing_key_;
    QStringList binding_keys_;
    QString queue_name_;
    QString exchange_name_;
    LinkTimeouts timeouts_;
    std::unique_ptr<BrokerThread> link_;
    QQueue<ReceivedMessage> received_;
    quint64 last_publish_id_ = 0;
    bool connected_ = false;
    bool ever_connected_ = false;
    bool quorum_queue_ = false;
    bool queue_declared_ = false;
};
