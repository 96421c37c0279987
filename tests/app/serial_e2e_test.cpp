// Meters on the serial line, reached through the gray list: the simulator on one end of a
// pseudo-terminal pair (socat), the service on the other.
#include "e2e_fixture.h"

#include <QFileInfo>

#include <gtest/gtest.h>

TEST_F(ServiceEndToEndTest, three_meters_on_a_serial_line_are_read_through_the_gray_list)
{
    Child socat;
    socat->setProgram(QStringLiteral("socat"));
    socat->setArguments({"pty,raw,echo=0,link=" + path("meter_tty"), "pty,raw,echo=0,link=" + path("service_tty")});
    socat->start();
    if (!socat->waitForStarted(10000))
        GTEST_SKIP() << "socat is not installed";
    ASSERT_TRUE(wait_until([&] { return QFileInfo::exists(path("meter_tty")) && QFileInfo::exists(path("service_tty")); },
                           20000));

    QJsonArray fleet;
    for (qint64 number : {31000001, 31000002, 31000003})
        fleet.append(QJsonObject{{"number", number}});
    ASSERT_NO_FATAL_FAILURE(start_simulator(
        {{"meter_list", fleet}, {"serial", QJsonObject{{"device", path("meter_tty")}, {"baud", 9600}}}}));
    EXPECT_EQ(read_file("gray_list.xml").count("channel=\"rs485\""), 3) << read_file("gray_list.xml").constData();
    rs485_port_ = path("service_tty");
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_NO_FATAL_FAILURE(start_service());

    const auto all_read = [&] {
        read_uplinks();
        const auto rows = hour_rows();
        for (const char* meter : {"31000001", "31000002", "31000003"}) {
            const auto it = rows.find(meter);
            if (it == rows.end() || it->second.size() < 2)
                return false;
        }
        return read_file("service.out").contains("All meters requested");
    };
    ASSERT_TRUE(wait_until(all_read, kWaitMs)) << uplinks_.size() << " uplinks so far\n" << diagnostics();
    EXPECT_FALSE(read_file("service.out").contains("Connection refused")) << diagnostics();
}
