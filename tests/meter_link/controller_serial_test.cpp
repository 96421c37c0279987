// The controller over the serial connector: a simulated meter on the far end of a socat
// pseudo-terminal pair, a broken line, and a serial device that does not exist.
#include "controller_fixture.h"
#include "pty_pair.h"
#include "sim_fixture.h"

#include <QDir>
#include <QFile>

namespace {

using Strings = std::vector<std::string>;

DeviceDescription serial_meter(const std::string& id, const std::string& address)
{
    Channel ch;
    ch.connection_type = static_cast<uint8_t>(ConnectionTypeMeter::RS485);
    ch.physical_address = address;
    ch.parameters = "9600:1:0";  // baud, stop bits, parity
    return DeviceDescription{id, {ch}};
}

class SerialLine : public ControllerTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        previous = QDir::currentPath();
        QDir::setCurrent(dir.path());
    }
    void TearDown() override { QDir::setCurrent(previous); }

    QTemporaryDir dir;
    QString previous;
};

TEST_F(SerialLine, reads_a_meter_on_the_far_end_of_the_line)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SimulatedMeters meters({SimMeter{10001, 0, dlms::Authentication::Low}}, 110, pty.meter_side());
    ASSERT_TRUE(meters.start()) << meters.error().toStdString();
    controller.set_rs485_port(pty.service_side());
    EXPECT_EQ(connect_meter(serial_meter("10001", meters.address(0)),
                            access("10001", static_cast<int32_t>(EncryptTypes::LowPassword), "12345678")),
              (Strings{"client_busy(1)", "state_changed(2)", "state_changed(3)"}));
    const Outcome o = read(dlms::cosem_class::Data, "0.0.96.1.0.255", 2);
    EXPECT_EQ(o.name, "object_read");
    EXPECT_EQ(o.object->attribute(2).to_string(), "10001");

    // The line breaks under a request.
    controller.set_wait_meter_timeout(2);
    pty.break_line();
    EXPECT_EQ(read(dlms::cosem_class::Data, "0.0.96.1.0.255", 2).name, "no_meter_answer");
}

TEST_F(SerialLine, missing_device_is_no_answer_with_a_line_in_the_error_file)
{
    controller.set_rs485_port(dir.filePath(QStringLiteral("ttyGONE")));
    LogCapture log;
    EXPECT_EQ(connect_meter(serial_meter("10002", "17"), high_policy("10002")),
              (Strings{"client_busy(0)", "no_meter_answer"}));
    EXPECT_TRUE(log.contains(QStringLiteral("Connection error! Устройство не найдено: ")))
        << log.lines().join('\n').toStdString();
    QFile errors(QStringLiteral("error_serial.txt"));
    ASSERT_TRUE(errors.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(errors.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" |QSerialPort::DeviceNotFoundError")));
}

}  // namespace
