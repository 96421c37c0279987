#include "inbound_connector.h"

#include "debug_lines.h"
#include "inbound_connections.h"

#include <QDebug>
#include <QTcpSocket>

InboundConnector::InboundConnector(std::string meter_id, QObject* parent)
    : DeviceConnector(parent), meter_id_(std::move(meter_id))
{
}

InboundConnector::~InboundConnector()
{
    release();
}

void InboundConnector::connect_to_device()
{
    clear_receive_buffer();
    InboundConnections* registry = InboundConnections::current();
    QTcpSocket* socket = registry != nullptr ? registry->borrow(meter_id_) : nullptr;
    if (socket == nullptr) {
        emit error_occured(registry != nullptr ? QStringLiteral("Meter has not called in")
                                               : QStringLiteral("Inbound connections are off ([inbound] listen)"));
        return;
    }
    socket_ = socket;
    connect(socket, &QTcpSocket::readyRead, this, [this] {
        if (socket_)
            take_received_bytes(socket_->readAll(), debug_lines_on() ? QStringLiteral("recieved from inbound meter ")
                                                                     : QString());
    });
    emit connector_connected();
}

void InboundConnector::release()
{
    if (!socket_)
        return;
    socket_->disconnect(this);
    socket_ = nullptr;
    if (InboundConnections* registry = InboundConnections::current())
        registry->give_back(meter_id_);
}

void InboundConnector::disconnect_from_device()
{
    // The modem keeps its connection for the next session: only this session ends.
    const bool was_connected = is_connected();
    release();
    clear_receive_buffer();
    if (was_connected)
        emit connector_disconnected();
}

void InboundConnector::send_data(const QByteArray& data)
{
    if (!is_connected()) {
        qCDebug(debug_lines) << "Can't send to inbound meter: connection down";
        return;
    }
    qCDebug(debug_lines).noquote() << "send to inbound meter: " + dump_sent(data);
    socket_->write(data);
}

bool InboundConnector::is_connected() const
{
    return socket_ && socket_->state() == QAbstractSocket::ConnectedState;
}
