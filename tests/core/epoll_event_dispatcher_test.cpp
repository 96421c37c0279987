// The epoll dispatcher under real Qt objects: timers, posted events from other threads, real TCP
// sockets on loopback, and notifiers that go away while a pass delivers events.
#include "epoll_event_dispatcher.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Runs the loop until `done` holds or a generous safety timer ends it; whether `done` held.
template <typename Pred>
bool run_until(Pred done, int limit_ms = 20000)
{
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    check.start(0);
    QTimer::singleShot(limit_ms, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

TEST(EpollEventDispatcher, is_the_main_threads_dispatcher)
{
    EXPECT_NE(dynamic_cast<EpollEventDispatcher*>(QCoreApplication::eventDispatcher()), nullptr);
}

TEST(EpollEventDispatcher, timers_fire_in_order_of_their_due_times_and_repeat)
{
    std::vector<int> fired;
    QTimer late, early, repeating;
    late.setSingleShot(true);
    early.setSingleShot(true);
    QObject::connect(&late, &QTimer::timeout, [&] { fired.push_back(30); });
    QObject::connect(&early, &QTimer::timeout, [&] { fired.push_back(10); });
    int repeats = 0;
    QObject::connect(&repeating, &QTimer::timeout, [&] {
        if (++repeats == 3)
            repeating.stop();
    });
    late.start(60);
    early.start(5);
    repeating.start(1);
    ASSERT_TRUE(run_until([&] { return fired.size() == 2 && repeats == 3; }));
    EXPECT_EQ(fired, (std::vector<int>{10, 30}));
    EXPECT_FALSE(repeating.isActive());
}

TEST(EpollEventDispatcher, a_timer_stopped_or_restarted_by_its_own_handler_is_left_as_it_says)
{
    QTimer self_stopping;
    int stops = 0;
    QObject::connect(&self_stopping, &QTimer::timeout, [&] {
        ++stops;
        self_stopping.stop();
    });
    QTimer restarting;
    int restarts = 0;
    QObject::connect(&restarting, &QTimer::timeout, [&] {
        if (++restarts < 5)
            restarting.start(0);  // a new timer id may equal the old one
        else
            restarting.stop();
    });
    self_stopping.start(0);
    restarting.start(0);
    QTimer settle;
    settle.setSingleShot(true);
    bool settled = false;
    QObject::connect(&settle, &QTimer::timeout, [&] { settled = true; });
    settle.start(20);
    ASSERT_TRUE(run_until([&] { return settled && restarts == 5; }));
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(restarts, 5);
}

TEST(EpollEventDispatcher, a_nested_loop_inside_a_timer_handler_does_not_fire_that_timer_again)
{
    QTimer outer;
    int depth = 0, max_depth = 0, calls = 0;
    QObject::connect(&outer, &QTimer::timeout, [&] {
        ++calls;
        max_depth = std::max(max_depth, ++depth);
        if (calls == 1) {
            QEventLoop nested;
            QTimer::singleShot(30, &nested, &QEventLoop::quit);
            nested.exec();
        }
        --depth;
        if (calls >= 2)
            outer.stop();
    });
    outer.start(1);
    ASSERT_TRUE(run_until([&] { return calls >= 2 && !outer.isActive(); }));
    EXPECT_EQ(max_depth, 1);
}

TEST(EpollEventDispatcher, events_posted_from_other_threads_wake_the_waiting_loop)
{
    QObject receiver;
    int delivered = 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&receiver, &delivered] {
            for (int i = 0; i < 250; ++i)
                QMetaObject::invokeMethod(&receiver, [&delivered] { ++delivered; }, Qt::QueuedConnection);
        });
    }
    for (auto& t : posters)
        t.join();
    // Nothing else is due: only the wake-ups end the wait.
    QEventLoop loop;
    QMetaObject::invokeMethod(&receiver, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    loop.exec();
    EXPECT_EQ(delivered, 1000);
    std::thread late([&receiver, &loop] {
        ::usleep(20000);
        QMetaObject::invokeMethod(&receiver, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    loop.exec();
    late.join();
}

// Many connections at once, each answered: the sockets that are ready get their data whatever
// the number open.
TEST(EpollEventDispatcher, hundreds_of_tcp_connections_each_get_their_echo)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server, &QTcpServer::newConnection, [&server] {
        while (QTcpSocket* s = server.nextPendingConnection()) {
            QObject::connect(s, &QTcpSocket::readyRead, s, [s] { s->write(s->readAll()); });
            QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        }
    });
    constexpr int kClients = 300;
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    std::vector<QByteArray> answers(kClients);
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket* c = clients.back().get();
        const QByteArray message = "meter " + QByteArray::number(i) + '\n';
        QObject::connect(c, &QTcpSocket::connected, c, [c, message] { c->write(message); });
        QObject::connect(c, &QTcpSocket::readyRead, c, [c, &answers, i] { answers[static_cast<std::size_t>(i)] += c->readAll(); });
        c->connectToHost(QHostAddress::LocalHost, server.serverPort());
    }
    ASSERT_TRUE(run_until([&] {
        for (int i = 0; i < kClients; ++i) {
            if (!answers[static_cast<std::size_t>(i)].endsWith('\n'))
                return false;
        }
        return true;
    }));
    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(answers[static_cast<std::size_t>(i)], "meter " + QByteArray::number(i) + '\n');
}

// Both descriptors ready in one pass; whichever slot runs first deletes the other notifier, which
// then must not be activated.
TEST(EpollEventDispatcher, a_notifier_deleted_during_a_pass_gets_no_event)
{
    int a[2], b[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    auto first = std::make_unique<QSocketNotifier>(a[0], QSocketNotifier::Read);
    auto second = std::make_unique<QSocketNotifier>(b[0], QSocketNotifier::Read);
    int activations = 0;
    QObject::connect(first.get(), &QSocketNotifier::activated, [&] {
        ++activations;
        second.reset();
        first->setEnabled(false);
    });
    QObject::connect(second.get(), &QSocketNotifier::activated, [&] {
        ++activations;
        first.reset();
        second->setEnabled(false);
    });
    ASSERT_EQ(::write(a[1], "x", 1), 1);
    ASSERT_EQ(::write(b[1], "y", 1), 1);
    ASSERT_TRUE(run_until([&] { return activations > 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(activations, 1);
    first.reset();
    second.reset();
    for (int fd : {a[0], a[1], b[0], b[1]})
        ::close(fd);
}

// A write notifier and a read notifier on one descriptor, each switched on and off on its own.
TEST(EpollEventDispatcher, read_and_write_notifiers_share_a_descriptor)
{
    int s[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    QSocketNotifier reader(s[0], QSocketNotifier::Read);
    QSocketNotifier writer(s[0], QSocketNotifier::Write);
    int reads = 0, writes = 0;
    QObject::connect(&writer, &QSocketNotifier::activated, [&] {
        ++writes;
        writer.setEnabled(false);
        ASSERT_EQ(::write(s[1], "z", 1), 1);
    });
    QObject::connect(&reader, &QSocketNotifier::activated, [&] {
        char c = 0;
        if (::read(s[0], &c, 1) == 1)
            ++reads;
    });
    ASSERT_TRUE(run_until([&] { return reads == 1; }));
    EXPECT_EQ(writes, 1);
    EXPECT_FALSE(writer.isEnabled());
    ::close(s[0]);
    ::close(s[1]);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
