// One gray list with a meter on HDLC, one with the TCP wrapper and one that calls in: the hour
// rows of all three arrive through the real broker.
#include "e2e_fixture.h"
#include "free_port.h"

#include <QJsonDocument>
#include <QTcpServer>

#include <gtest/gtest.h>

namespace {

// The <meter .../> lines of a gray list the simulator wrote.
QByteArray meter_lines(const QByteArray& gray_list)
{
    QByteArray lines;
    for (const QByteArray& line : gray_list.split('\n')) {
        if (line.trimmed().startsWith("<meter "))
            lines += line + '\n';
    }
    return lines;
}

}  // namespace

TEST_F(ServiceEndToEndTest, hour_rows_of_hdlc_wrapper_and_calling_meters_arrive_through_the_broker)
{
    const uint16_t port = free_port();
    ASSERT_NE(port, 0);

    const QJsonArray listening{QJsonObject{{"number", 31000011}}, QJsonObject{{"number", 31000012}, {"wrapper", true}}};
    ASSERT_NO_FATAL_FAILURE(start_simulator({{"meter_list", listening}}, "listening_gray_list.xml"));
    EXPECT_EQ(read_file("listening_gray_list.xml").count("channel=\"wrapper\""), 1);

    // A second simulator whose meter dials the service, as a modem behind NAT does.
    const QJsonObject calling{{"first_port", 0},
                              {"auth", "high"},
                              {"password_file", path("meter_passwords")},
                              {"start_time", start_.toString("yyyy-MM-ddThh:mm:ss")},
                              {"gray_list", path("calling_gray_list.xml")},
                              {"log_level", 1},
                              {"call_in", QStringLiteral("127.0.0.1:%1").arg(port)},
                              {"meter_list", QJsonArray{QJsonObject{{"number", 31000013}}}}};
    ASSERT_TRUE(write_file(path("calling.json"), QJsonDocument(calling).toJson()));
    Child caller;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TZ", "UTC");
    caller->setProcessEnvironment(env);
    caller->setProgram(SIMULATOR_BINARY);
    caller->setArguments({"--config", path("calling.json")});
    caller->setProcessChannelMode(QProcess::MergedChannels);
    caller->setStandardOutputFile(path("calling_simulator.out"));
    caller->start();
    ASSERT_TRUE(caller->waitForStarted(10000));
    ASSERT_TRUE(wait_until([&] { return !read_file("calling_gray_list.xml").isEmpty(); }, 60000));

    ASSERT_TRUE(write_file(path("gray_list.xml"), "<!DOCTYPE gray_list_meters>\n<gray_list_meters>\n"
                                                      + meter_lines(read_file("listening_gray_list.xml"))
                                                      + meter_lines(read_file("calling_gray_list.xml"))
                                                      + "</gray_list_meters>\n"));
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_NO_FATAL_FAILURE(start_service(QStringLiteral("[inbound]\nlisten=127.0.0.1:%1\n").arg(port)));

    const auto all_read = [&] {
        read_uplinks();
        const auto rows = hour_rows();
        for (const char* meter : {"31000011", "31000012", "31000013"}) {
            const auto it = rows.find(meter);
            if (it == rows.end() || it->second.size() < 2)
                return false;
        }
        return true;
    };
    ASSERT_TRUE(wait_until(all_read, kWaitMs)) << uplinks_.size() << " uplinks so far\n" << diagnostics();
    // The wrapper meter was never asked for an HDLC link; the calling one was found by its serial number.
    EXPECT_TRUE(simulator_log_contains("meter 31000012: AARQ high from client 48: accepted")) << diagnostics();
    EXPECT_FALSE(simulator_log_contains("meter 31000012: link up")) << diagnostics();
    EXPECT_TRUE(service_log_contains("Meter 31000013 called in from 127.0.0.1:")) << diagnostics();
}
