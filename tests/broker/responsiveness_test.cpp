// Meter polling shares the event loop with the link: an unreachable broker must never stall it.
#include "broker_peer.h"
#include "log_capture.h"
#include "rabbit_handler.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {
// The longest gap between the ticks of a 20 ms timer while `during` runs on the loop, in ms.
qint64 longest_tick_gap(int run_ms, const std::function<void()>& during)
{
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 longest = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    ticker.start(20);
    during();
    spin_for(run_ms);
    ticker.stop();
    return std::max(longest, clock.elapsed() - last);
}

quint16 closed_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort(); // closed again when probe goes
}

struct UnreachableCase {
    const char* name;
    std::function<QString()> url;
};
} // namespace

TEST(LinkResponsiveness, the_event_loop_keeps_ticking_while_the_broker_cannot_be_reached)
{
    // A peer that completes TCP connections but never says a word, like a hung broker.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    silent.pauseAccepting();

    const UnreachableCase cases[] = {
        {"closed port", [] { return QStringLiteral("amqp://u:secret@127.0.0.1:%1/").arg(closed_port()); }},
        {"silent peer", [&] { return QStringLiteral("amqp://u:secret@127.0.0.1:%1/").arg(silent.serverPort()); }},
        {"unroutable address", [] { return QStringLiteral("amqp://u:secret@10.255.255.1:5679/"); }},
        {"unknown host name", [] { return QStringLiteral("amqp://u:secret@broker.invalid/"); }},
        {"tls to a silent peer",
         [&] { return QStringLiteral("amqps://u:secret@localhost:%1/").arg(silent.serverPort()); }},
    };
    for (const UnreachableCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto link = std::make_unique<RabbitHandler>(c.url(), QStringLiteral("/api"), QStringLiteral("q"),
                                                    QStringLiteral("kestil.api"), QStringLiteral("k"), QStringList{});
        LinkTimeouts timeouts;
        timeouts.connect = std::chrono::seconds(2);
        timeouts.handshake = std::chrono::seconds(2);
        timeouts.first_retry = std::chrono::milliseconds(100);
        link->set_link_timeouts(timeouts);
        int connected = 0;
        QObject::connect(link.get(), &IRabbitController::connected, [&] { ++connected; });

        const qint64 gap = longest_tick_gap(3000, [&] {
            link->connect_to_rabbit();
            link->send_data_by_routing_key("reading", QStringLiteral("k"));
        });
        // Destroying the link in the middle of an attempt must not hold the loop either.
        const qint64 gap_at_destruction = longest_tick_gap(300, [&] { link.reset(); });

        EXPECT_LT(gap, 1000) << "the loop was blocked";
        EXPECT_LT(gap_at_destruction, 1000) << "destroying the link blocked the loop";
        EXPECT_EQ(connected, 0);
        EXPECT_EQ(log.count_debug(QStringLiteral("No rabbit connection!")), 1);
        EXPECT_FALSE(log.easylog_text().contains(QStringLiteral("secret")));
    }
}
