#include "tcp_hdlc_connector.h"

#include "debug_lines.h"

#include <QDebug>
#include <QHostAddress>
#include <QTcpSocket>

namespace {
constexpr int kDefaultConnectTimeoutMs = 20000;
}  // namespace

TCP_HDLC_Connector::TCP_HDLC_Connector(const QString& host, uint16_t port, QObject* parent)
    : DeviceConnector(parent), socket_(new QTcpSocket(this)), host_(host), port_(port)
{
    connect_timer_.setSingleShot(true);
    connect(&connect_timer_, &QTimer::timeout, this, &TCP_HDLC_Connector::on_connect_timeout);
    connect(socket_, &QTcpSocket::connected, this, &TCP_HDLC_Connector::on_connected);
    connect(socket_, &QTcpSocket::readyRead, this, &TCP_HDLC_Connector::on_ready_read);
    connect(socket_, &QTcpSocket::errorOccurred, this, &TCP_HDLC_Connector::on_socket_error);
    // A connection closed by the peer raises nothing here: the DLMS layer's answer time-out covers it.
}

TCP_HDLC_Connector::~TCP_HDLC_Connector()
{
    connect_timer_.stop();
    socket_->disconnect(this);
    if (socket_->state() == QAbstractSocket::ConnectedState) {
        // A graceful close that sends what is buffered; whatever the peer still owes is not waited
        // for, so that dropping a meter never stalls the event loop.
        socket_->disconnectFromHost();
    }
    if (socket_->state() != QAbstractSocket::UnconnectedState)
        socket_->abort();
}

void TCP_HDLC_Connector::connect_to_device()
{
    clear_receive_buffer();
    if (socket_->state() == QAbstractSocket::ConnectedState || connect_timer_.isActive())
        return;
    qCDebug(debug_lines).noquote() << "Connecting to" << host_ << "port:" << port_;
    connect_timer_.start(connect_timeout_ms_ > 0 ? connect_timeout_ms_ : kDefaultConnectTimeoutMs);
    // Unbuffered: a request frame goes to the kernel in the write call itself, not on a later pass
    // of the event loop with the write notifier switched on and off around it.
    socket_->connectToHost(host_, port_, QIODevice::ReadWrite | QIODevice::Unbuffered, QAbstractSocket::AnyIPProtocol);
}

void TCP_HDLC_Connector::on_connected()
{
    qCDebug(debug_lines).noquote() << "tcp connected to " + host_;
    if (!connect_timer_.isActive())
        return;  // an attempt that was given up already
    connect_timer_.stop();
    emit connector_connected();
}

void TCP_HDLC_Connector::on_socket_error(QAbstractSocket::SocketError)
{
    qCDebug(debug_lines).noquote() << "TCP_Error:" << socket_->errorString();
    // Only a failed attempt is reported; later errors surface as a missing answer.
    if (connect_timer_.isActive())
        fail_connect(socket_->errorString());
}

void TCP_HDLC_Connector::on_connect_timeout()
{
    // The text QAbstractSocket gives when waiting for a connection runs out of time.
    fail_connect(QStringLiteral("Socket operation timed out"));
}

void TCP_HDLC_Connector::fail_connect(const QString& reason)
{
    connect_timer_.stop();
    socket_->abort();
    emit error_occured(QStringLiteral("Connect TCP error: ") + reason);
}

void TCP_HDLC_Connector::disconnect_from_device()
{
    qCDebug(debug_lines) << "Disconnecting from tcp_hdlc";
    if (connect_timer_.isActive()) {
        // Cancelled while connecting: no outcome is reported for this attempt.
        connect_timer_.stop();
        socket_->abort();
        clear_receive_buffer();
        return;
    }
    if (socket_->state() != QAbstractSocket::ConnectedState)
        return;
    socket_->abort();
    clear_receive_buffer();
    emit connector_disconnected();
}

void TCP_HDLC_Connector::send_data(const QByteArray& data)
{
    if (!is_connected()) {
        qCDebug(debug_lines) << "Can't send to tcp socket. state:" << socket_->state();
        return;
    }
    qCDebug(debug_lines).noquote() << "send to tcp hdlc address: " + peer() + " " + dump_sent(data);
    socket_->write(data);
}

bool TCP_HDLC_Connector::is_connected() const
{
    return socket_ != nullptr && socket_->state() == QAbstractSocket::ConnectedState;
}

void TCP_HDLC_Connector::on_ready_read()
{
    // The peer's address is formatted only for the debug line that shows it.
    take_received_bytes(socket_->readAll(),
                        debug_lines_on() ? "recieved from tcp hdlc address: " + peer() + " " : QString());
}

QString TCP_HDLC_Connector::peer() const
{
    return socket_->peerAddress().toString();
}
