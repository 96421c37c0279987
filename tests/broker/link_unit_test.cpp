// The parts of the link that need no broker: URL reading, reconnection pauses, the thread mailbox.
#include "amqp_url.h"
#include "amqp_worker.h"
#include "link_mailbox.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

struct UrlCase {
    const char* name;
    const char* url;
    bool ok;
    const char* host;
    int port;
    bool tls;
    const char* user;
    const char* password;
    const char* vhost;
};

TEST(AmqpUrl, reads_every_part_with_the_librarys_defaults)
{
    const UrlCase cases[] = {
        {"full", "amqp://zizirivoru:pw42@10.0.0.5:5673/%2Fapi", true, "10.0.0.5", 5673, false, "zizirivoru", "pw42", "/api"},
        {"path // of a new settings file", "amqp://u:p@127.0.0.1//", true, "127.0.0.1", 5672, false, "u", "p", "/"},
        {"path with slashes", "amqp://u:p@h/a/b", true, "h", 5672, false, "u", "p", "a/b"},
        {"no path", "amqp://u:p@broker", true, "broker", 5672, false, "u", "p", "/"},
        {"empty path", "amqp://u:p@broker/", true, "broker", 5672, false, "u", "p", ""},
        {"tls default port", "amqps://u:p@broker.example/", true, "broker.example", 5671, true, "u", "p", ""},
        {"percent-encoded password", "amqp://u:p%40ss%3Aw@h/", true, "h", 5672, false, "u", "p@ss:w", ""},
        {"no credentials", "amqp://h:1234", true, "h", 1234, false, "guest", "guest", "/"},
        {"surrounding blanks", "  amqp://u:p@h/  ", true, "h", 5672, false, "u", "p", ""},
        {"wrong scheme", "http://u:p@h/", false, "", 0, false, "", "", ""},
        {"empty", "", false, "", 0, false, "", "", ""},
        {"port out of range", "amqp://u:p@h:70000/", false, "", 0, false, "", "", ""},
        {"port not a number", "amqp://u:p@h:port/", false, "", 0, false, "", "", ""},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.name);
        AmqpEndpoint endpoint;
        ASSERT_EQ(parse_amqp_url(QString::fromUtf8(c.url), endpoint), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(endpoint.host, c.host);
        EXPECT_EQ(endpoint.port, c.port);
        EXPECT_EQ(endpoint.tls, c.tls);
        EXPECT_EQ(endpoint.user, c.user);
        EXPECT_EQ(endpoint.password, c.password);
        EXPECT_EQ(endpoint.vhost, c.vhost);
    }
}

TEST(AmqpUrl, a_node_list_keeps_the_good_nodes_in_order_and_names_the_bad_places)
{
    const struct {
        const char* name;
        const char* urls;
        std::vector<std::string> hosts;
        std::vector<int> malformed;
    } cases[] = {
        {"one node", "amqp://u:p@a:5672/", {"a"}, {}},
        {"three nodes", "amqp://u:p@a:5672/,amqp://u:p@b:5673/,amqps://u:p@c/", {"a", "b", "c"}, {}},
        {"one bad among good", "amqp://u:p@a/,http//nothing,amqp://u:p@c/", {"a", "c"}, {2}},
        {"empty entry", "amqp://u:p@a/,,amqp://u:p@c/", {"a", "c"}, {2}},
        {"all bad", "x,y", {}, {1, 2}},
        {"empty", "", {}, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> malformed;
        const std::vector<AmqpEndpoint> endpoints = parse_amqp_url_list(QString::fromUtf8(c.urls), malformed);
        std::vector<std::string> hosts;
        for (const AmqpEndpoint& e : endpoints)
            hosts.push_back(e.host);
        EXPECT_EQ(hosts, c.hosts);
        EXPECT_EQ(malformed, c.malformed);
    }
}

TEST(ReconnectionPause, doubles_from_one_second_up_to_a_minute)
{
    const LinkTimeouts timeouts;
    std::chrono::milliseconds delay = timeouts.first_retry;
    std::vector<long long> seen;
    for (int i = 0; i < 9; ++i) {
        seen.push_back(delay.count());
        delay = next_retry_delay(delay, timeouts);
    }
    EXPECT_EQ(seen, (std::vector<long long>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
}

TEST(LinkMailbox, bounds_the_publishes_waiting_for_the_broker_thread)
{
    LinkMailbox mailbox;
    for (std::size_t i = 0; i < LinkMailbox::kMaxPendingPublishes; ++i)
        ASSERT_TRUE(mailbox.post_publish({0, "k", "m", false}));
    EXPECT_FALSE(mailbox.post_publish({0, "k", "m", false}));
    EXPECT_EQ(mailbox.take_publishes().size(), LinkMailbox::kMaxPendingPublishes);
    EXPECT_TRUE(mailbox.post_publish({0, "k", "m", false}));
}

TEST(LinkMailbox, wakes_the_receiver_once_per_batch_and_never_after_a_stop)
{
    LinkMailbox mailbox;
    int wakes = 0;
    mailbox.set_waker([&] { ++wakes; });
    mailbox.push_event({LinkEvent::Kind::Connected, {}, {}, 0});
    mailbox.push_event({LinkEvent::Kind::Declared, {}, {}, 0});
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(mailbox.take_events().size(), 2u);
    mailbox.push_event({LinkEvent::Kind::Consuming, {}, {}, 0});
    EXPECT_EQ(wakes, 2);

    mailbox.request_stop();
    mailbox.push_event({LinkEvent::Kind::Disconnected, {}, {}, 0});
    EXPECT_EQ(wakes, 2);
    EXPECT_TRUE(mailbox.stop_requested());
    EXPECT_FALSE(mailbox.connection_wanted());
}

TEST(LinkMailbox, a_sleeping_broker_thread_wakes_for_a_publish_a_stop_or_a_new_wish)
{
    LinkMailbox mailbox;
    const auto later = std::chrono::steady_clock::now() + 60s;
    mailbox.post_publish({0, "k", "m", false});
    mailbox.wait_until(later, false); // a publish waits
    EXPECT_LT(std::chrono::steady_clock::now(), later);
    mailbox.take_publishes();
    mailbox.set_connection_wanted(true);
    mailbox.wait_until(later, false); // wanted is no longer what the thread saw
    EXPECT_LT(std::chrono::steady_clock::now(), later);
    mailbox.request_stop();
    mailbox.wait_until(later, true);
    EXPECT_LT(std::chrono::steady_clock::now(), later);
}
