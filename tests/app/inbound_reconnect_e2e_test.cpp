// A meter that calls in loses its connection and calls back: its modem is gone over one hourly
// poll (recorded no_answer), then dials again; the missed hour is read as soon as it calls, and
// the hour after at its due time over the new connection. The clocks run sixty times fast.
#include "metrics_scrape.h"
#include "no_loss_fixture.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t kCaller = 31000061;

class InboundCallBack : public NoLossEndToEndTest {
protected:
    // A few minutes before the hourly poll, as for the other fast tests.
    void SetUp() override
    {
        NoLossEndToEndTest::SetUp();
        start_ = hour_of(start_).addSecs(2 * 60);
    }

    QJsonObject caller_config() const
    {
        return {{"meter_list", QJsonArray{QJsonObject{{"number", static_cast<qint64>(kCaller)}}}},
                {"call_in", QStringLiteral("127.0.0.1:%1").arg(port_)},
                {"first_port", 0}};
    }

    // The simulator again after it was killed, its clock where it would be had it run on; it
    // writes no gray list this time.
    void call_again()
    {
        QJsonObject config = QJsonDocument::fromJson(read_file("simulator.json")).object();
        config.insert("start_time", sim_now().toString("yyyy-MM-ddThh:mm:ss"));
        config.remove("gray_list");
        ASSERT_TRUE(write_file(path("simulator-again.json"), QJsonDocument(config).toJson()));
        simulator_->setArguments({"--config", path("simulator-again.json")});
        simulator_->setProcessChannelMode(QProcess::MergedChannels);
        simulator_->setStandardOutputFile(path("simulator-again.out"));
        simulator_->start();
        ASSERT_TRUE(simulator_->waitForStarted(10000));
    }

    bool has_row_of(const QDateTime& hour) const { return hour_times(kCaller).count(payload_time(hour)) != 0; }

    // Hour rows come in as they are read: waits for the row stamped `hour`.
    bool wait_for_row_of(const QDateTime& hour, int timeout_ms)
    {
        return wait_until(
            [&] {
                read_uplinks();
                return has_row_of(hour);
            },
            timeout_ms);
    }

    int count_in_log(const QByteArray& text) const { return read_file("service.out").count(text); }

    uint16_t port_ = 0;
};

} // namespace

TEST_F(InboundCallBack, meter_that_drops_and_calls_back_in_is_polled_again)
{
    port_ = free_port();
    ASSERT_NE(port_, 0);
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_NO_FATAL_FAILURE(start_fast_simulator(caller_config()));
    ASSERT_EQ(gray_list_value(kCaller, "channel"), "inbound") << read_file("gray_list.xml").constData();
    const quint16 metrics_port = free_port();
    ASSERT_NE(metrics_port, 0);
    ASSERT_NO_FATAL_FAILURE(start_fast_service(
        QStringLiteral("[inbound]\nlisten=127.0.0.1:%1\n[metrics]\nlisten=127.0.0.1:%2\n").arg(port_).arg(metrics_port)));

    // hh:05: the first poll over the connection the meter opened.
    const QDateTime first_poll = hour_of(start_).addSecs(5 * 60);
    ASSERT_TRUE(wait_for_row_of(hour_of(start_), real_ms_until(first_poll.addSecs(10 * 60)))) << diagnostics();
    EXPECT_EQ(count_in_log("Meter 31000061 called in from 127.0.0.1:"), 1) << diagnostics();

    // The modem is gone: the service sees its connection close.
    simulator_.stop();
    ASSERT_TRUE(wait_until([&] { return service_log_contains("Inbound connection of meter 31000061 closed"); }, 60000))
        << diagnostics();

    // (hh+1):05 passes with the connection down: the poll finds no meter.
    const QDateTime missed_hour = hour_of(start_).addSecs(3600);
    const int not_called_before = count_in_log("Meter has not called in");
    ASSERT_TRUE(wait_for_sim_time(missed_hour.addSecs(8 * 60))) << diagnostics();
    ASSERT_TRUE(wait_until([&] { return count_in_log("Meter has not called in") > not_called_before; }, 60000))
        << diagnostics();
    read_uplinks();
    EXPECT_FALSE(has_row_of(missed_hour)) << "a row of an hour the meter was away for arrived before it called back";

    // It dials again: the missed task is polled at once, not an hour later. Had it waited for
    // its next due time, the row of the next hour would come with it.
    ASSERT_NO_FATAL_FAILURE(call_again());
    const QDateTime next_hour = missed_hour.addSecs(3600);
    ASSERT_TRUE(wait_until(
        [&] {
            read_uplinks();
            return has_row_of(missed_hour) || has_row_of(next_hour);
        },
        real_ms_until(next_hour.addSecs(10 * 60))))
        << diagnostics();
    EXPECT_TRUE(has_row_of(missed_hour)) << diagnostics();
    EXPECT_FALSE(has_row_of(next_hour)) << "the missed hour was read only at the next due time\n" << diagnostics();
    EXPECT_EQ(count_in_log("Meter 31000061 called in from 127.0.0.1:"), 2) << diagnostics();
    EXPECT_TRUE(service_log_contains("Meter 31000061 called in: polling")) << diagnostics();

    // And the next hour at its due time, over the connection it keeps open.
    ASSERT_TRUE(wait_for_row_of(next_hour, real_ms_until(next_hour.addSecs(10 * 60)))) << diagnostics();
    EXPECT_EQ(count_in_log("Meter 31000061 called in from 127.0.0.1:"), 2) << diagnostics();
    EXPECT_EQ(service_->state(), QProcess::Running) << diagnostics();
    const QByteArray exposition = scrape(metrics_port);
    EXPECT_EQ(sample(exposition, "s2v_inbound_accepted_total"), 2.0) << exposition.constData();
    EXPECT_EQ(sample(exposition, "s2v_inbound_refused_total{reason=\"unknown_meter\"}"), 0.0);
}
