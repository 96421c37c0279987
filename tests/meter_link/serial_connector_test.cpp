// The serial transport: port errors and their file, and a real line through a pseudo-terminal pair.
#include "pty_pair.h"
#include "serial_opto_rs485_dongle_connector.h"
#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// Runs each test in its own working directory, where "error_serial.txt" is written.
class SerialConnector : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        previous = QDir::currentPath();
        QDir::setCurrent(dir.path());
    }
    void TearDown() override { QDir::setCurrent(previous); }

    QStringList error_lines() const
    {
        QFile f(dir.filePath(QStringLiteral("error_serial.txt")));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QTemporaryDir dir;
    QString previous;
};

TEST_F(SerialConnector, missing_device_is_reported_logged_and_written_to_the_error_file)
{
    const QString device = dir.filePath(QStringLiteral("ttyNOTHERE"));
    SerialOpto_RS485_DongleConnector c(device, 9600, 0, 1);
    QSignalSpy errors(&c, &DeviceConnector::error_occured);
    QSignalSpy connected(&c, &DeviceConnector::connector_connected);
    LogCapture log;
    c.connect_to_device();
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.at(0).at(0).toString(), QStringLiteral("Устройство не найдено: ") + QSerialPort(device).portName());
    EXPECT_EQ(connected.count(), 0);
    EXPECT_TRUE(log.contains(QStringLiteral("Can't open port")));
    const QStringList lines = error_lines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" |QSerialPort::DeviceNotFoundError"))) << lines[0].toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d: ")).match(lines[0]).hasMatch());
}

TEST_F(SerialConnector, frames_travel_both_ways_over_a_pty_pair)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialOpto_RS485_DongleConnector c(pty.service_side(), 9600, 0, 1);
    QSignalSpy connected(&c, &DeviceConnector::connector_connected);
    QSignalSpy frames(&c, &DeviceConnector::data_from_device_recieved);
    c.connect_to_device();
    ASSERT_EQ(connected.count(), 1);
    ASSERT_TRUE(c.is_connected());

    QSerialPort meter(pty.meter_side());
    ASSERT_TRUE(meter.open(QIODevice::ReadWrite));
    const QByteArray snrm = QByteArray::fromHex("7EA0070321930F017E");
    c.send_data(snrm);
    ASSERT_TRUE(run_until([&] { return meter.bytesAvailable() >= snrm.size(); }));
    EXPECT_EQ(meter.readAll(), snrm);

    // Noise on the line, then an answer in two pieces.
    const QByteArray ua = QByteArray::fromHex("7EA01E210373C37A818012050180060180070400000001080400000001533B7E");
    meter.write(QByteArray::fromHex("0055") + ua.left(5));
    meter.waitForBytesWritten(1000);
    run_for(100);
    meter.write(ua.mid(5));
    meter.waitForBytesWritten(1000);
    ASSERT_TRUE(run_until([&] { return frames.count() == 1; }));
    EXPECT_EQ(frames.at(0).at(0).toByteArray(), ua);

    QSignalSpy disconnected(&c, &DeviceConnector::connector_disconnected);
    c.disconnect_from_device();
    EXPECT_EQ(disconnected.count(), 1);
    EXPECT_FALSE(c.is_connected());
    c.disconnect_from_device();  // closed already: nothing more
    EXPECT_EQ(disconnected.count(), 1);
}

TEST_F(SerialConnector, error_without_a_type_text_still_closes_the_port)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SerialOpto_RS485_DongleConnector c(pty.service_side(), 9600, 0, 1);
    c.connect_to_device();
    ASSERT_TRUE(c.is_connected());
    QSignalSpy errors(&c, &DeviceConnector::error_occured);
    ASSERT_TRUE(QMetaObject::invokeMethod(&c, "serial_error_occured", Qt::DirectConnection,
                                          Q_ARG(QSerialPort::SerialPortError, QSerialPort::ParityError)));
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.at(0).at(0).toString(), QString());
    EXPECT_FALSE(c.is_connected());
    const QStringList lines = error_lines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" |"))) << lines[0].toStdString();
}

}  // namespace
