// Hour-profile uplinks, the command queue and a command round trip through the operator's client.
#include "e2e_fixture.h"

#include <gtest/gtest.h>

#include <set>


TEST_F(ServiceEndToEndTest, hour_profile_rows_of_every_answering_meter_arrive_while_a_silent_meter_is_skipped)
{
    ASSERT_NO_FATAL_FAILURE(start_simulator());
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_NO_FATAL_FAILURE(start_service());

    const QByteArray silent_line = "No exchange with meter " + QByteArray::number(kSilent);
    const bool all_arrived = wait_until(
        [&] {
            read_uplinks();
            return every_answering_meter_sent_two_hour_rows() && read_file("service.out").contains(silent_line)
                   && read_file("service.out").contains("All meters requested");
        },
        kWaitMs);
    ASSERT_TRUE(all_arrived) << uplinks_.size() << " uplinks so far\n" << diagnostics();
    EXPECT_EQ(service_->state(), QProcess::Running) << diagnostics();

    for (const Uplink& u : uplinks_) {
        EXPECT_EQ(u.status, DecodeStatus::Ok) << u.routing_key << ": " << u.error << " "
                                              << decode_status_text(u.status);
        EXPECT_NE(u.routing_key, prefix_.toStdString() + std::to_string(kSilent)) << "the silent meter sent data";
    }
    for (const auto& [meter, rows] : hour_rows()) {
        SCOPED_TRACE("meter " + meter);
        std::set<uint32_t> times;
        for (const Uplink* u : rows) {
            // The meter number stands in for the radio modem's number.
            ASSERT_TRUE(u->input.modem_id.has_value());
            EXPECT_EQ(std::to_string(*u->input.modem_id), meter);
            EXPECT_EQ(u->input.protocol, "varnok5");
            // Clock plus A+, A-, R+, R- of the hour, as the simulated meters capture them.
            ASSERT_EQ(u->decoded.columns.size(), 4u) << describe_varnok5(u->decoded);
            EXPECT_EQ(obis_text(u->decoded.columns[0].obis), "1.0.1.29.0.255");
            times.insert(u->decoded.time);
        }
        // The last two entries of the profile: the hour that ended just before the poll and the one
        // before it, stamped by the meter's clock, plus the configured offset of 10800 s.
        const uint32_t hour = static_cast<uint32_t>(QDateTime(start_.date(), QTime(start_.time().hour(), 0), Qt::UTC)
                                                        .toSecsSinceEpoch())
                              + 10800;
        EXPECT_EQ(times, (std::set<uint32_t>{hour - 3600, hour}));
    }
    EXPECT_TRUE(read_file("service.out").contains(kHourProfile));
}

// As installed: a round writes no line per script, uplink or frame. Each meter read gets one line
// (its connection), the silent meter is named at WARNING and the round's figures come at INFO.
TEST_F(ServiceEndToEndTest, at_the_default_level_a_round_logs_its_figures_and_names_the_silent_meter)
{
    debug_lines_ = false;
    ASSERT_NO_FATAL_FAILURE(start_simulator());
    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_TRUE(wait_until([&] { return read_file("service.out").contains("All meters requested"); }, kWaitMs))
        << diagnostics();

    const QByteArray log = read_file("service.out");
    EXPECT_TRUE(log.contains("All meters requested. Meters done: 4 failed: 0 no answer: 1")) << log.constData();
    int silent_lines = 0;
    for (const QByteArray& line : log.split('\n')) {
        if (line.contains("No exchange with meter " + QByteArray::number(kSilent))) {
            ++silent_lines;
            EXPECT_TRUE(line.contains("WARNING")) << line.constData();
        }
    }
    EXPECT_EQ(silent_lines, 1) << log.constData();
    for (const uint32_t meter : kAnswering)
        EXPECT_EQ(log.count("Connected to meter " + QByteArray::number(meter) + " with HIGH PASSWORD!"), 1) << meter;
    for (const char* routine : {"Executing script", "Sending varnok5", "Varnok5 done!", "For varnok5 s:",
                                "Disconnecting from meter", "Channel disconnected", "send to tcp hdlc address",
                                "Added alarm", kHourProfile})
        EXPECT_FALSE(log.contains(routine)) << routine << "\n" << log.constData();
}

TEST_F(ServiceEndToEndTest, with_an_empty_gray_list_the_service_still_consumes_its_command_queue)
{
    ASSERT_NO_FATAL_FAILURE(start_service());
    const bool consuming = wait_until(
        [&] {
            const QJsonObject info = queue_info(queue_name());
            return info.value("exists").toBool() && info.value("consumers").toInt() == 1;
        },
        120000);
    EXPECT_TRUE(consuming) << diagnostics();
    EXPECT_EQ(service_->state(), QProcess::Running) << diagnostics();
}

TEST_F(ServiceEndToEndTest, a_meter_timeout_set_by_command_outlives_a_restart_and_leaves_settings_ini_alone)
{
    const auto consuming = [&] { return queue_info(queue_name()).value("consumers").toInt() == 1; };
    // The operator's client, reading broker and routing settings from the service's own file.
    const auto command = [&](const QString& type, const QString& data) {
        QProcess client;
        QStringList arguments{"--settings", path("settings.ini"), "--msg-type", type, "--timeout", "60"};
        if (!data.isEmpty())
            arguments << "--data" << data;
        client.start(COMMAND_CLIENT_BINARY, arguments);
        EXPECT_TRUE(client.waitForFinished(90000));
        EXPECT_EQ(client.exitCode(), 0) << client.readAllStandardError().constData() << diagnostics();
        return client.readAllStandardOutput();
    };

    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_TRUE(wait_until(consuming, 120000)) << diagnostics();
    const QByteArray settings_before = read_file("settings.ini");
    const QByteArray reply = command("set_meter_timeout", R"({"meter_timeout":7})");
    EXPECT_TRUE(reply.contains(R"("write_result":true)")) << reply.constData();
    EXPECT_EQ(read_file("settings.ini"), settings_before);

    // A clean stop, and the same settings.ini (time-out 3) at the next start: the command's 7 wins.
    service_->terminate();
    ASSERT_TRUE(service_->waitForFinished(60000)) << diagnostics();
    ASSERT_TRUE(wait_until([&] { return queue_info(queue_name()).value("consumers").toInt() == 0; }, 60000));
    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_TRUE(wait_until(consuming, 120000)) << diagnostics();
    const QByteArray after_restart = command("get_meter_timeout", QString());
    EXPECT_TRUE(after_restart.contains(R"("meter_timeout":7)")) << after_restart.constData() << diagnostics();
    EXPECT_EQ(read_file("settings.ini"), settings_before);
    EXPECT_TRUE(read_file("service.out").contains("Meter timeout 7 sec, set by command, in force over 3 sec"))
        << diagnostics();
}
