// The metrics endpoint of the running service, scraped over HTTP like Prometheus does.
#include "e2e_fixture.h"
#include "metrics_scrape.h"

#include <gtest/gtest.h>

class MetricsEndToEndTest : public ServiceEndToEndTest {};

TEST_F(MetricsEndToEndTest, scraped_values_follow_the_first_poll)
{
    const quint16 port = free_port();
    ASSERT_NE(port, 0);
    ASSERT_NO_FATAL_FAILURE(start_simulator());
    ASSERT_NO_FATAL_FAILURE(start_service(QStringLiteral("[metrics]\nlisten=127.0.0.1:%1\n").arg(port)));

    QByteArray before;
    ASSERT_TRUE(wait_until([&] { return sample(before = scrape(port), "s2v_broker_connected") == 1.0; }, 120000))
        << before.constData() << diagnostics();
    EXPECT_TRUE(before.startsWith("HTTP/1.1 200") || before.startsWith("HTTP/1.0 200")) << before.left(100).constData();
    EXPECT_EQ(sample(before, "s2v_gray_list_meters"), 5.0);
    EXPECT_EQ(sample(before, "s2v_polls_total{outcome=\"done\"}"), 0.0);
    EXPECT_EQ(sample(before, "s2v_rows_total"), 0.0);
    EXPECT_EQ(sample(before, "s2v_round_duration_seconds_count"), 0.0);
    EXPECT_GT(sample(before, "process_resident_memory_bytes").value_or(0), 0.0);
    EXPECT_TRUE(sample(before, "process_cpu_seconds_total").has_value());

    // Five past the hour: four meters answer, one stays silent, and the round ends.
    QByteArray after;
    const bool polled = wait_until(
        [&] {
            after = scrape(port);
            return sample(after, "s2v_round_duration_seconds_count").value_or(0) >= 1;
        },
        kWaitMs);
    ASSERT_TRUE(polled) << after.constData() << diagnostics();
    EXPECT_EQ(sample(after, "s2v_polls_total{outcome=\"done\"}").value_or(0)
                  + sample(after, "s2v_polls_total{outcome=\"partial\"}").value_or(0),
              4.0);
    EXPECT_EQ(sample(after, "s2v_polls_total{outcome=\"no_answer\"}"), 1.0);
    EXPECT_GE(sample(after, "s2v_rows_total").value_or(0), 8.0); // two hour rows per answering meter
    EXPECT_GE(sample(after, "s2v_uplinks_made_total").value_or(0), 8.0);
    EXPECT_GE(sample(after, "s2v_uplinks_published_total").value_or(0), 1.0);
    EXPECT_EQ(sample(after, "s2v_sessions_busy"), 0.0);
    ASSERT_TRUE(wait_until([&] {
        after = scrape(port);
        return sample(after, "s2v_uplinks_confirmed_total") == sample(after, "s2v_uplinks_made_total");
    }, 60000)) << after.constData();
}

TEST_F(MetricsEndToEndTest, a_taken_port_or_a_bad_address_is_reported_and_the_service_runs_on)
{
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    struct Case {
        QString listen;
        QByteArray message;
    };
    const Case cases[] = {
        {QStringLiteral("127.0.0.1:%1").arg(holder.serverPort()), "cannot listen on 127.0.0.1:"},
        {QStringLiteral("localhost:http"), "is not an address and port such as 127.0.0.1:9464"},
    };
    ASSERT_NO_FATAL_FAILURE(start_simulator());
    for (const Case& c : cases) {
        ASSERT_NO_FATAL_FAILURE(start_service(QStringLiteral("[metrics]\nlisten=%1\n").arg(c.listen)));
        EXPECT_TRUE(wait_until([&] { return service_log_contains("Metrics endpoint not started"); }, 60000))
            << diagnostics();
        EXPECT_TRUE(service_log_contains(c.message)) << diagnostics();
        // It goes on to the broker: being unwatched is no reason to stop reading meters.
        EXPECT_TRUE(wait_for_command_queue()) << diagnostics();
        EXPECT_EQ(service_->state(), QProcess::Running);
        service_.stop();
    }
}
