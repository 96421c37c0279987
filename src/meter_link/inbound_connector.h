#pragma once
// The byte transport to a meter that called in: the connection its modem opened, borrowed from
// the inbound registry for one session and given back, open, when the session ends. A meter
// whose connection is down fails at once, like a meter that does not answer.
#include "device_connector.h"

#include <QPointer>

#include <string>

#include <QTcpSocket>

class InboundConnector : public DeviceConnector {
    Q_OBJECT
public:
    explicit InboundConnector(std::string meter_id, QObject* parent = nullptr);
    ~InboundConnector() override;

    void connect_to_device() override;
    void disconnect_from_device() override;
    void send_data(const QByteArray& data) override;
    bool is_connected() const override;

private:
    void release();

    std::string meter_id_;
    QPointer<QTcpSocket> socket_;
};
