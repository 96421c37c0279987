// Broker failover: the service is given the three nodes of the local cluster (scripts/start-cluster)
// and a quorum command queue; the node it is connected to is stopped during the hourly round, and
// every row still arrives through another node.
#include "e2e_fixture.h"

#include <gtest/gtest.h>

namespace {
constexpr int kFirstNodePort = 5781; // scripts/start-cluster's default

QString node_url(int index)
{
    return QStringLiteral("amqp://%1:%2@127.0.0.1:%3/")
        .arg(env_or("S2V_BROKER_USER", "s2v_test"), env_or("S2V_BROKER_PASSWORD", "s2v_test_password"))
        .arg(kFirstNodePort + index - 1);
}

bool node_ctl(int index, const QString& command)
{
    QProcess ctl;
    ctl.start("/usr/sbin/rabbitmqctl", {"-q", "-n", QStringLiteral("s2v_c%1@localhost").arg(index), command});
    return ctl.waitForFinished(120000) && ctl.exitStatus() == QProcess::NormalExit && ctl.exitCode() == 0;
}

// Starts a stopped node again whichever way the test ends, so the cluster stays whole.
struct NodeGuard {
    int index = 0;
    ~NodeGuard()
    {
        if (index > 0)
            node_ctl(index, "start_app");
    }
};
} // namespace

class ClusterEndToEndTest : public ServiceEndToEndTest {
protected:
    void SetUp() override
    {
        ServiceEndToEndTest::SetUp();
        if (IsSkipped())
            return;
        for (int i = 1; i <= 3; ++i) {
            if (!node_ctl(i, "await_startup"))
                GTEST_SKIP() << "the local cluster does not run: start it with scripts/start-cluster";
        }
        // The listener and the clean-up talk to the third node, which stays up.
        qputenv("S2V_BROKER_PORT", QByteArray::number(kFirstNodePort + 2));
    }
};

TEST_F(ClusterEndToEndTest, stopping_the_connected_node_during_a_round_loses_no_row)
{
    ASSERT_NO_FATAL_FAILURE(start_simulator());
    ASSERT_NO_FATAL_FAILURE(start_listener());
    // A bad entry among good ones is reported and left out.
    conn_path_ = node_url(1) + ",amqp//not-a-url," + node_url(2) + "," + node_url(3);
    // A replicated command queue, so that it outlives the node.
    ASSERT_NO_FATAL_FAILURE(start_service("[rabbit_settings]\nqueue_type=quorum\n"));
    ASSERT_TRUE(wait_until([&] { return service_log_contains("Connected to broker node 127.0.0.1:5781"); }, 120000))
        << diagnostics();
    EXPECT_TRUE(service_log_contains("malformed connection URL (entry 2 of the list)")) << diagnostics();

    // The round has begun once the first row is out; then the node goes.
    ASSERT_TRUE(wait_until([&] { read_uplinks(); return !hour_rows().empty(); }, kWaitMs)) << diagnostics();
    NodeGuard guard{1};
    ASSERT_TRUE(node_ctl(1, "stop_app"));
    ASSERT_TRUE(wait_until([&] { return service_log_contains("Connected to broker node 127.0.0.1:5782"); }, 120000))
        << diagnostics();

    const bool all_arrived = wait_until(
        [&] {
            read_uplinks();
            return every_answering_meter_sent_two_hour_rows();
        },
        kWaitMs);
    EXPECT_TRUE(all_arrived) << uplinks_.size() << " uplinks\n" << diagnostics();
    EXPECT_EQ(service_->state(), QProcess::Running) << diagnostics();
}
