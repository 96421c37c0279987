// The link keeps itself connected: after the broker drops it, restarts, or falls silent.
#include "freezable_proxy.h"
#include "link_fixture.h"

namespace {
// Restarts the broker application if a test stopped it and failed before starting it again.
struct BrokerAppGuard {
    bool stopped = false;
    ~BrokerAppGuard()
    {
        if (stopped)
            rabbitmqctl({QStringLiteral("start_app")});
    }
};
} // namespace

class ReconnectTest : public LinkTest {
protected:
    // Set up again on a new connection: declared, bound and consuming once more.
    bool consuming_again(int times)
    {
        return spin_until([&] { return log_.count_debug(bound_line()) >= times && link_->isQueueDeclared(); }, 120000);
    }
};

TEST_F(ReconnectTest, after_the_broker_closes_the_connection_the_link_sets_up_again_and_delivers_once)
{
    RabbitHandler& link = make_link();
    ASSERT_TRUE(connect_and_consume(link));
    ASSERT_TRUE(rabbitmqctl({QStringLiteral("close_all_connections"), QStringLiteral("--vhost"), broker_.vhost,
                             QStringLiteral("broker link test")}));
    // Whether or not the link is back yet, the durable queue keeps these for it.
    peer_publish(key_, "after close", 3);
    ASSERT_TRUE(consuming_again(2));
    EXPECT_EQ(seen_.connected, 2);
    EXPECT_EQ(seen_.disconnected, 1);
    EXPECT_EQ(log_.count_debug(QStringLiteral("RabbitController. client amqp disconnected. queue name: \"%1\"").arg(queue_)), 1);
    EXPECT_EQ(peer_queue_info(queue_).value("consumers").toInt(), 1);
    peer_publish(key_, "after reconnect", 2);
    ASSERT_TRUE(received_exactly(5));
    EXPECT_EQ(seen_.received.count("after close"), 3);
    EXPECT_EQ(seen_.received.count("after reconnect"), 2);
}

TEST_F(ReconnectTest, after_a_broker_restart_the_link_reconnects_by_itself)
{
    RabbitHandler& link = make_link();
    ASSERT_TRUE(connect_and_consume(link));
    BrokerAppGuard guard;
    ASSERT_TRUE(guard.stopped = rabbitmqctl({QStringLiteral("stop_app")}));
    ASSERT_TRUE(spin_until([&] { return seen_.disconnected == 1; }, kWaitMs));
    EXPECT_FALSE(link.is_connected());
    link.send_data_by_routing_key("while down", key_);
    EXPECT_EQ(log_.count_debug(QStringLiteral("No rabbit connection!")), 1);
    // Attempts against the stopped broker fail, are logged, and are retried.
    ASSERT_TRUE(spin_until([&] { return log_.easylog_text().count(QStringLiteral("RabbitController. Connection to")) >= 2; }, kWaitMs));

    ASSERT_TRUE(rabbitmqctl({QStringLiteral("start_app")}));
    guard.stopped = false;
    ASSERT_TRUE(consuming_again(2));
    EXPECT_EQ(seen_.connected, 2);
    peer_publish(key_, "after restart", 3);
    ASSERT_TRUE(received_exactly(3));
    EXPECT_EQ(peer_queue_info(queue_).value("consumers").toInt(), 1);
}

TEST_F(ReconnectTest, a_broker_that_falls_silent_is_given_up_and_reconnected)
{
    FreezableProxy proxy(broker_.host, static_cast<quint16>(broker_.port));
    BrokerSettings via_proxy = broker_;
    via_proxy.port = proxy.port();
    RabbitHandler& link = make_link({}, via_proxy.url());
    LinkTimeouts timeouts;
    timeouts.first_retry = std::chrono::milliseconds(200);
    timeouts.heartbeat_seconds = 1;
    link.set_link_timeouts(timeouts);
    ASSERT_TRUE(connect_and_consume(link));

    proxy.freeze_open_connections();
    ASSERT_TRUE(spin_until([&] { return seen_.disconnected == 1; }, kWaitMs));
    ASSERT_TRUE(consuming_again(2));
    peer_publish(key_, "after silence");
    ASSERT_TRUE(received_exactly(1));
}

TEST_F(ReconnectTest, an_idle_connection_is_kept_alive_by_heartbeats)
{
    RabbitHandler& link = make_link();
    LinkTimeouts timeouts;
    timeouts.heartbeat_seconds = 1;
    link.set_link_timeouts(timeouts);
    ASSERT_TRUE(connect_and_consume(link));
    // The broker closes a client that misses two heartbeats; five intervals of silence would show it.
    spin_for(5000);
    EXPECT_EQ(seen_.disconnected, 0);
    peer_publish(key_, "still there");
    ASSERT_TRUE(received_exactly(1));
}
