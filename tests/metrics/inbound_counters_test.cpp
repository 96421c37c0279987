// The counters of inbound callers as a scrape of the real endpoint shows them: every reason is
// there from the start, so that a rate over it is defined before the first refusal.
#include "metrics_scrape.h"
#include "service_metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(InboundCountersTest, accepted_and_refused_callers_are_served_by_reason)
{
    const quint16 port = free_port();
    ASSERT_NE(port, 0);
    std::string error;
    ASSERT_TRUE(metrics::start_metrics_endpoint("127.0.0.1:" + std::to_string(port), error)) << error;

    const std::vector<QByteArray> reasons = {"too_many", "timeout", "unknown_meter", "failed", "hung_up"};
    const auto refused = [&](const QByteArray& text, const QByteArray& reason) {
        return sample(text, "s2v_inbound_refused_total{reason=\"" + reason + "\"}");
    };
    const QByteArray before = scrape(port);
    EXPECT_EQ(sample(before, "s2v_inbound_accepted_total"), 0.0) << before.constData();
    for (const QByteArray& reason : reasons)
        EXPECT_EQ(refused(before, reason), 0.0) << reason.constData();

    metrics::count_inbound_accepted();
    metrics::count_inbound_accepted();
    metrics::count_inbound_refused("too_many");
    metrics::count_inbound_refused("too_many");
    metrics::count_inbound_refused("too_many");
    metrics::count_inbound_refused("timeout");
    metrics::count_inbound_refused("unknown_meter");
    metrics::count_inbound_refused("hung_up");
    metrics::count_inbound_refused("failed");
    metrics::count_inbound_refused("anything else");

    const QByteArray after = scrape(port);
    EXPECT_EQ(sample(after, "s2v_inbound_accepted_total"), 2.0) << after.constData();
    EXPECT_EQ(refused(after, "too_many"), 3.0);
    EXPECT_EQ(refused(after, "timeout"), 1.0);
    EXPECT_EQ(refused(after, "unknown_meter"), 1.0);
    EXPECT_EQ(refused(after, "hung_up"), 1.0);
    // A reason the counters do not know is a failure of some other kind.
    EXPECT_EQ(refused(after, "failed"), 2.0);
    EXPECT_TRUE(after.contains("# TYPE s2v_inbound_refused_total counter")) << after.constData();
    metrics::stop_metrics_endpoint();
}
