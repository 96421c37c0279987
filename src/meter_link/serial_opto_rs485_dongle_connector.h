#pragma once
// The local serial port: an RS-485 line or an optical/RS-485 USB dongle. Every port error is
// reported, appended to "error_serial.txt" in the working directory, and closes the port.
#include "device_connector.h"

#include <QSerialPort>

#include <cstdint>

class SerialOpto_RS485_DongleConnector : public DeviceConnector {
    Q_OBJECT
public:
    // `parity` and `stop_bits` are QSerialPort::Parity and QSerialPort::StopBits codes; 8 data bits.
    SerialOpto_RS485_DongleConnector(const QString& port_name, int baud_rate, uint16_t parity, uint16_t stop_bits,
                                     QObject* parent = nullptr);
    ~SerialOpto_RS485_DongleConnector() override;

    void connect_to_device() override;
    void disconnect_from_device() override;
    void send_data(const QByteArray& data) override;
    bool is_connected() const override;

private slots:
    void serial_error_occured(QSerialPort::SerialPortError error);
    void on_ready_read();

private:
    QSerialPort* serial_;
};
