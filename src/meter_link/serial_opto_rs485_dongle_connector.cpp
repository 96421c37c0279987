#include "serial_opto_rs485_dongle_connector.h"

#include "debug_lines.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>

namespace {

struct ErrorText {
    const char* type;
    const char* prefix;
};

ErrorText error_text(QSerialPort::SerialPortError error)
{
    switch (error) {
    case QSerialPort::DeviceNotFoundError:
        return {"QSerialPort::DeviceNotFoundError", QT_TRANSLATE_NOOP("SerialOpto_RS485_DongleConnector", "Устройство не найдено: ")};
    case QSerialPort::PermissionError:
        return {"QSerialPort::PermissionError", QT_TRANSLATE_NOOP("SerialOpto_RS485_DongleConnector", "Ошибка доступа к устройству: ")};
    case QSerialPort::OpenError:
        return {"QSerialPort::OpenError",
                QT_TRANSLATE_NOOP("SerialOpto_RS485_DongleConnector", "Устройство уже открыто. Ошибка открытия устройства: ")};
    case QSerialPort::WriteError:
        return {"QSerialPort::WriteError", QT_TRANSLATE_NOOP("SerialOpto_RS485_DongleConnector", "Ошибка записи в устройство: ")};
    case QSerialPort::ReadError:
        return {"QSerialPort::ReadError", QT_TRANSLATE_NOOP("SerialOpto_RS485_DongleConnector", "Ошибка чтения из устройства: ")};
    case QSerialPort::ResourceError:
        return {"QSerialPort::ResourceError", QT_TRANSLATE_NOOP("SerialOpto_RS485_DongleConnector", "Устройство стало недоступным: ")};
    case QSerialPort::UnsupportedOperationError:
        return {"QSerialPort::UnsupportedOperationError",
                QT_TRANSLATE_NOOP("SerialOpto_RS485_DongleConnector", "Действие с устройством не поддерживается или запрещено: ")};
    case QSerialPort::UnknownError:
        return {"QSerialPort::UnknownError", QT_TRANSLATE_NOOP("SerialOpto_RS485_DongleConnector", "Неизвестная ошибка устройства: ")};
    case QSerialPort::TimeoutError:
        return {"QSerialPort::TimeoutError", QT_TRANSLATE_NOOP("SerialOpto_RS485_DongleConnector", "Ошибка устройстова по таймауту: ")};
    case QSerialPort::NotOpenError:
        return {"QSerialPort::NotOpenError", QT_TRANSLATE_NOOP("SerialOpto_RS485_DongleConnector", "Ошибка открытия устройства: ")};
    default:
        return {"", ""};
    }
}

void append_error_line(const QString& error_string, const QString& type)
{
    QFile file(QStringLiteral("error_serial.txt"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return;
    const QString line = QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")) + ": " +
                         error_string + " |" + type + "\n";
    file.write(line.toUtf8());
}

}  // namespace

SerialOpto_RS485_DongleConnector::SerialOpto_RS485_DongleConnector(const QString& port_name, int baud_rate,
                                                                   uint16_t parity, uint16_t stop_bits,
                                                                   QObject* parent)
    : DeviceConnector(parent), serial_(new QSerialPort(port_name, this))
{
    serial_->setDataBits(QSerialPort::Data8);
    serial_->setParity(static_cast<QSerialPort::Parity>(parity));
    serial_->setStopBits(static_cast<QSerialPort::StopBits>(stop_bits));
    serial_->setFlowControl(QSerialPort::NoFlowControl);
    serial_->setBaudRate(baud_rate, QSerialPort::AllDirections);
}

SerialOpto_RS485_DongleConnector::~SerialOpto_RS485_DongleConnector()
{
    serial_->disconnect(this);
}

void SerialOpto_RS485_DongleConnector::connect_to_device()
{
    qCDebug(debug_lines) << "Connecting to serial port";
    serial_->disconnect(this);
    connect(serial_, &QSerialPort::readyRead, this, &SerialOpto_RS485_DongleConnector::on_ready_read);
    connect(serial_, &QSerialPort::errorOccurred, this, &SerialOpto_RS485_DongleConnector::serial_error_occured);
    if (serial_->open(QIODevice::ReadWrite)) {
        emit connector_connected();
        return;
    }
    // The port reported the reason through errorOccurred while opening.
    qCDebug(debug_lines).noquote() << "Can't open port" << serial_->portName();
}

void SerialOpto_RS485_DongleConnector::disconnect_from_device()
{
    if (!serial_->isOpen())
        return;
    serial_->disconnect(this);
    serial_->clear(QSerialPort::AllDirections);
    serial_->close();
    clear_receive_buffer();
    qCDebug(debug_lines) << "SerialOpto_RS485_DongleConnector::disconnect_from_device(). Serial disconnected";
    emit connector_disconnected();
}

void SerialOpto_RS485_DongleConnector::send_data(const QByteArray& data)
{
    if (!serial_->isOpen())
        return;
    qCDebug(debug_lines).noquote() << "Send to serial: " + dump_sent(data);
    serial_->write(data);
}

bool SerialOpto_RS485_DongleConnector::is_connected() const
{
    return serial_ != nullptr && serial_->isOpen();
}

void SerialOpto_RS485_DongleConnector::on_ready_read()
{
    take_received_bytes(serial_->readAll(), QStringLiteral("recieved from serial "));
}

void SerialOpto_RS485_DongleConnector::serial_error_occured(QSerialPort::SerialPortError error)
{
    if (error == QSerialPort::NoError)
        return;
    const ErrorText text = error_text(error);
    const QString type = QString::fromLatin1(text.type);
    const QString message = text.prefix[0] == '\0' ? QString() : tr(text.prefix) + serial_->portName();
    qCDebug(debug_lines).noquote() << "serial error:" << "serial->errorString():" << serial_->errorString() << "type:" << type;
    append_error_line(serial_->errorString(), type);
    emit error_occured(message);
    disconnect_from_device();
}
