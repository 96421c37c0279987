#pragma once
// HDLC frames carried unchanged in a TCP connection to the meter's endpoint. Connecting never
// blocks the event loop: the outcome comes as connector_connected or error_occured.
#include "device_connector.h"

#include <QAbstractSocket>
#include <QTimer>

#include <cstdint>

class QTcpSocket;

class TCP_HDLC_Connector : public DeviceConnector {
    Q_OBJECT
public:
    TCP_HDLC_Connector(const QString& host, uint16_t port, QObject* parent = nullptr);
    ~TCP_HDLC_Connector() override;

    void connect_to_device() override;
    void disconnect_from_device() override;
    void send_data(const QByteArray& data) override;
    bool is_connected() const override;

    // Milliseconds allowed for the connection; 0 means 20000.
    void set_connect_timeout(int ms) { connect_timeout_ms_ = ms; }

private slots:
    void on_connected();
    void on_ready_read();
    void on_socket_error(QAbstractSocket::SocketError error);
    void on_connect_timeout();

private:
    void fail_connect(const QString& reason);
    QString peer() const;

    QTcpSocket* socket_;
    QString host_;
    uint16_t port_;
    int connect_timeout_ms_ = 0;
    QTimer connect_timer_;
};
