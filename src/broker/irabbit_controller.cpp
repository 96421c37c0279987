#include "irabbit_controller.h"

#include "broker_thread.h"
#include "debug_lines.h"
#include "service_metrics.h"
#include "url_mask.h"

#include <QDebug>
#include <QPointer>

#include <easylogging++.h>

namespace {
// What goes on the wire: the data up to its first zero byte, as UTF-8 text.
QByteArray outgoing_text(const QByteArray& data)
{
    const int zero = data.indexOf('\0');
    return QString::fromUtf8(zero < 0 ? data : data.left(zero)).toUtf8();
}
} // namespace

IRabbitController::IRabbitController(const QString& conn_path, const QString& vhost, const QString& queue_name,
                                     const QString& exchange_name, const QString& routing_key,
                                     const QStringList& binding_keys, QObject* parent)
    : QObject(parent)
    , conn_path_(conn_path)
    , vhost_(vhost)
    , routing_key_(routing_key)
    , binding_keys_(binding_keys)
    , queue_name_(queue_name)
    , exchange_name_(exchange_name)
{
}

// Out of line: stopping the broker thread needs the whole BrokerThread.
IRabbitController::~IRabbitController() = default;

QString IRabbitController::get_version() const
{
    return QStringLiteral("1.0.0") + QLatin1Char(' ') + QStringLiteral("Beta") + QStringLiteral(". Build: ")
           + QStringLiteral("11.03.2024") + QLatin1Char(' ') + QStringLiteral("15:23");
}

void IRabbitController::connect_to_rabbit()
{
    qCDebug(debug_lines) << "Connecting to rabbit...";
    if (!link_) {
        LinkConfig config{conn_path_, vhost_, queue_name_, exchange_name_, QStringList{routing_key_} + binding_keys_,
                          quorum_queue_};
        // Runs on the broker thread, under the mailbox lock, and never after ~BrokerThread began.
        auto waker = [this] { QMetaObject::invokeMethod(this, [this] { drain_link_events(); }, Qt::QueuedConnection); };
        link_ = std::make_unique<BrokerThread>(std::move(config), timeouts_, std::move(waker));
    }
    link_->mailbox().set_connection_wanted(true);
}

void IRabbitController::disconnect_from_rabbit()
{
    if (connected_)
        link_->mailbox().set_connection_wanted(false);
}

void IRabbitController::send_data_by_routing_key(const QByteArray& data, const QString& routing_key)
{
    if (!accept_for_sending(routing_key))
        return;
    if (!link_->mailbox().post_publish({0, routing_key.toUtf8(), outgoing_text(data), false}))
        CLOG(WARNING, "default") << "RabbitController. Too many messages wait for the broker; dropped one for"
                                 << routing_key.toStdString();
}

void IRabbitController::send_data(const QByteArray& data)
{
    send_data_by_routing_key(data, routing_key_);
}

quint64 IRabbitController::publish_with_confirm(const QByteArray& data, const QString& routing_key)
{
    if (!accept_for_sending(routing_key))
        return 0;
    const quint64 id = ++last_publish_id_;
    if (!link_->mailbox().post_publish({id, routing_key.toUtf8(), outgoing_text(data), true})) {
        CLOG(WARNING, "default") << "RabbitController. Too many messages wait for the broker; dropped one for"
                                 << routing_key.toStdString();
        return 0;
    }
    metrics::count_uplink_published();
    return id;
}

bool IRabbitController::accept_for_sending(const QString& routing_key) const
{
    qCDebug(debug_lines) << "RabbitController::send(). Routing key:" << routing_key;
    if (!connected_) {
        qCDebug(debug_lines) << "No rabbit connection!";
        return false;
    }
    if (routing_key.isEmpty()) {
        qCDebug(debug_lines) << "Empty routing key!!!! Not send!";
        return false;
    }
    // AMQP carries routing keys as short strings; the broker could never take a longer one.
    if (routing_key.toUtf8().size() > 255) {
        CLOG(WARNING, "default") << "RabbitController. Routing key longer than 255 bytes, message dropped:"
                                 << routing_key.toStdString();
        return false;
    }
    return true;
}

void IRabbitController::amqp_connected()
{
    emit connected();
}

void IRabbitController::amqp_disconnected()
{
    qCDebug(debug_lines) << "RabbitController. client amqp disconnected. queue name:" << queue_name_;
    emit disconnected();
}

void IRabbitController::amqp_declared()
{
    queue_declared_ = false;
}

void IRabbitController::on_queue_bound()
{
    qCDebug(debug_lines) << "RabbitController::amqp_declared(). queue" << queue_name_ << "declared, bound() emited";
}

void IRabbitController::drain_link_events()
{
    if (!link_)
        return;
    // A receiver of data_received may destroy this link; stop at once if it did.
    QPointer<IRabbitController> alive(this);
    for (const LinkEvent& event : link_->mailbox().take_events()) {
        handle(event);
        if (!alive)
            return;
    }
}

void IRabbitController::handle(const LinkEvent& event)
{
    switch (event.kind) {
    case LinkEvent::Kind::Connected:
        connected_ = true;
        CLOG(INFO, "default") << "RabbitController. Connected to broker node" << event.text.toStdString();
        metrics::set_broker_connected(true);
        if (ever_connected_)
            metrics::count_broker_reconnect();
        ever_connected_ = true;
        amqp_connected();
        break;
    case LinkEvent::Kind::Declared:
        amqp_declared();
        break;
    case LinkEvent::Kind::Bound:
        on_queue_bound();
        break;
    case LinkEvent::Kind::Consuming:
        queue_declared_ = true;
        break;
    case LinkEvent::Kind::Delivery:
        received_.enqueue({event.data, event.text});
        messageReceived();
        break;
    case LinkEvent::Kind::Disconnected:
        connected_ = false;
        metrics::set_broker_connected(false);
        CLOG(WARNING, "default") << "RabbitController. Broker connection ended:" << event.text.toStdString();
        amqp_disconnected();
        break;
    case LinkEvent::Kind::ConnectFailed:
        CLOG(WARNING, "default") << "RabbitController. Connection to" << mask_url_password(conn_path_).toStdString()
                                 << "failed:" << event.text.toStdString();
        break;
    case LinkEvent::Kind::PublishDropped:
        qCDebug(debug_lines) << "No rabbit connection!";
        break;
    case LinkEvent::Kind::PublishConfirmed:
        metrics::count_uplink_confirmed();
        emit publish_confirmed(event.id);
        break;
    case LinkEvent::Kind::PublishFailed:
        CLOG(WARNING, "default") << "RabbitController. Message" << event.id << "not confirmed by the broker:"
                                 << event.text.toStdString();
        emit publish_failed(event.id);
        break;
    }
}
