// Meters that call in: the simulator's meters dial the service's [inbound] port; the one in the
// gray list is identified and its hour rows arrive through the real broker, the other one is
// closed and logged.
#include "e2e_fixture.h"
#include "free_port.h"

#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

TEST_F(ServiceEndToEndTest, meter_that_calls_in_is_polled_and_an_unknown_caller_is_closed)
{
    const uint16_t port = free_port();
    ASSERT_NE(port, 0);

    const QJsonArray fleet{QJsonObject{{"number", 31000021}}, QJsonObject{{"number", 31000022}}};
    ASSERT_NO_FATAL_FAILURE(start_simulator(
        {{"meter_list", fleet}, {"call_in", QStringLiteral("127.0.0.1:%1").arg(port)}}, "simulator_gray_list.xml"));
    // The service knows only the first meter.
    QByteArray gray_list;
    for (const QByteArray& line : read_file("simulator_gray_list.xml").split('\n')) {
        if (!line.contains("31000022"))
            gray_list += line + '\n';
    }
    EXPECT_EQ(gray_list.count("channel=\"inbound\""), 1) << gray_list.constData();
    ASSERT_TRUE(write_file(path("gray_list.xml"), gray_list));
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_NO_FATAL_FAILURE(start_service(QStringLiteral("[inbound]\nlisten=127.0.0.1:%1\n").arg(port)));

    const auto polled = [&] {
        read_uplinks();
        const auto rows = hour_rows();
        const auto it = rows.find("31000021");
        return it != rows.end() && it->second.size() >= 2 && service_log_contains("not a meter of the gray list");
    };
    ASSERT_TRUE(wait_until(polled, kWaitMs)) << uplinks_.size() << " uplinks so far\n" << diagnostics();
    EXPECT_TRUE(service_log_contains("Meter 31000021 called in from 127.0.0.1:")) << diagnostics();
    EXPECT_TRUE(service_log_contains("Inbound connection from 127.0.0.1:")) << diagnostics();
    EXPECT_EQ(hour_rows().count("31000022"), 0u);
}

// The meter calls in only after its tasks were due: they are recorded no_answer, and polled as
// soon as it calls.
TEST_F(ServiceEndToEndTest, meter_that_calls_in_after_its_due_time_is_polled_when_it_calls)
{
    const uint16_t port = free_port();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(write_file(path("gray_list.xml"),
                           "<!DOCTYPE gray_list_meters>\n<gray_list_meters>\n <meter meter_id=\"31000041\" "
                           "password=\"e2eSecret0042\" meter_address=\"0\" channel=\"inbound\" framing=\"hdlc\"/>\n"
                           "</gray_list_meters>\n"));
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_NO_FATAL_FAILURE(start_service(QStringLiteral("[inbound]\nlisten=127.0.0.1:%1\n").arg(port)));
    // hh:05:00 passes with the meter's connection down.
    ASSERT_TRUE(wait_until([&] { return service_log_contains("Meter has not called in"); }, kWaitMs)) << diagnostics();

    const QJsonArray fleet{QJsonObject{{"number", 31000041}}};
    ASSERT_NO_FATAL_FAILURE(start_simulator(
        {{"meter_list", fleet}, {"call_in", QStringLiteral("127.0.0.1:%1").arg(port)}}, "simulator_gray_list.xml"));
    const auto polled = [&] {
        read_uplinks();
        const auto rows = hour_rows();
        const auto it = rows.find("31000041");
        return it != rows.end() && it->second.size() >= 2;
    };
    ASSERT_TRUE(wait_until(polled, kWaitMs)) << uplinks_.size() << " uplinks so far\n" << diagnostics();
    EXPECT_TRUE(service_log_contains("Meter 31000041 called in: polling")) << diagnostics();
}

// A thousand connections that never say who they are: the service keeps answering commands and
// polls the meter that did call in.
TEST_F(ServiceEndToEndTest, thousand_silent_callers_leave_commands_and_polling_alone)
{
    const uint16_t port = free_port();
    ASSERT_NE(port, 0);
    const QJsonArray fleet{QJsonObject{{"number", 31000051}}};
    ASSERT_NO_FATAL_FAILURE(start_simulator({{"meter_list", fleet}, {"call_in", QStringLiteral("127.0.0.1:%1").arg(port)}}));
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_NO_FATAL_FAILURE(start_service(QStringLiteral("[inbound]\nlisten=127.0.0.1:%1\n").arg(port)));
    ASSERT_TRUE(wait_until([&] { return service_log_contains("Meters call in on"); }, 60000)) << diagnostics();

    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < 1000; ++i) {
        silent.push_back(std::make_unique<QTcpSocket>());
        silent.back()->connectToHost(QStringLiteral("127.0.0.1"), port);
    }
    const auto answered = [&] {
        const CommandReply r = send_command("get_service_status");
        const QByteArray text = QJsonDocument(r.reply).toJson(QJsonDocument::Compact);
        return r.exit_code == 0 && text.contains("\"waiting_identification\"") && text.contains("\"refused_total\"");
    };
    EXPECT_TRUE(answered()) << diagnostics();
    const auto polled = [&] {
        read_uplinks();
        const auto rows = hour_rows();
        const auto it = rows.find("31000051");
        return it != rows.end() && it->second.size() >= 2;
    };
    ASSERT_TRUE(wait_until(polled, kWaitMs)) << uplinks_.size() << " uplinks so far\n" << diagnostics();
    EXPECT_TRUE(service_log_contains("too many connections waiting for identification")) << diagnostics();
    EXPECT_TRUE(answered()) << diagnostics();
}
