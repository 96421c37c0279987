// The outbox against the project's RabbitMQ: a broker that goes away and comes back, and a backlog
// left by an earlier run, both end with every message delivered, persistent, in order.
#include "backpressure.h"
#include "broker_peer.h"
#include "log_capture.h"
#include "rabbit_handler.h"
#include "service_db.h"
#include "uplink_outbox.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {
constexpr int kWaitMs = 120000;

QByteArray outbox_peer(const QStringList& args)
{
    QProcess process;
    process.setProgram(QStringLiteral("/usr/bin/python3"));
    process.setArguments(QStringList{QStringLiteral(OUTBOX_PEER_SCRIPT)} + args);
    process.start();
    const bool ok = process.waitForStarted(10000) && process.waitForFinished(120000)
                    && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    EXPECT_TRUE(ok) << "outbox_peer.py " << args.join(' ').toStdString() << ": "
                    << process.readAllStandardError().toStdString();
    return process.readAllStandardOutput();
}

struct BrokerAppGuard {
    bool stopped = false;
    ~BrokerAppGuard()
    {
        if (stopped)
            rabbitmqctl({QStringLiteral("start_app")});
    }
};

class OutboxBrokerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        broker_ = BrokerSettings::from_environment();
        const QString tag = QString::number(QCoreApplication::applicationPid()) + QLatin1Char('_')
                            + QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
        uplink_queue_ = QStringLiteral("s2v_outbox_uplinks_") + tag;
        uplink_key_ = QStringLiteral("s2v.outbox.") + tag;
        command_queue_ = QStringLiteral("s2v_outbox_commands_") + tag;
        outbox_peer({QStringLiteral("declare"), uplink_queue_, uplink_key_});
    }
    void TearDown() override
    {
        outbox_.reset();
        link_.reset();
        outbox_peer({QStringLiteral("delete"), uplink_queue_});
        outbox_peer({QStringLiteral("delete"), command_queue_});
    }
    void make_link()
    {
        link_ = std::make_unique<RabbitHandler>(broker_.url(), broker_.vhost, command_queue_, broker_.exchange,
                                                QStringLiteral("s2v.outbox.commands"), QStringList());
        LinkTimeouts timeouts;
        timeouts.first_retry = std::chrono::milliseconds(200);
        timeouts.max_retry = std::chrono::milliseconds(2000);
        link_->set_link_timeouts(timeouts);
        QObject::connect(link_.get(), &IRabbitController::disconnected, [this] { ++disconnects_; });
    }
    void make_outbox(int64_t max_messages = 100000)
    {
        outbox_.reset();
        db_ = std::make_unique<ServiceDb>(dir_.filePath(QStringLiteral("service_state.db")));
        ASSERT_EQ(db_->open(), ServiceDb::Status::Ok);
        gate_ = std::make_unique<Backpressure>(max_messages, 1LL << 30);
        outbox_ = std::make_unique<UplinkOutbox>(*link_, *db_, gate_.get());
        // The window must hold however long the broker takes.
        QObject::connect(link_.get(), &IRabbitController::publish_confirmed,
                         [this] {
                             if (outbox_)
                                 max_in_flight_ = std::max(max_in_flight_, outbox_->in_flight());
                         });
    }
    void send_range(int from, int to, int padding = 0)
    {
        for (int i = from; i < to; ++i)
            outbox_->send_data_by_routing_key("uplink " + QByteArray::number(i) + ' ' + QByteArray(padding, 'x'),
                                              uplink_key_);
    }
    bool all_confirmed() { return spin_until([this] { return outbox_->waiting() == 0; }, kWaitMs); }

    // Every message 0 .. count-1 arrived, persistent, and in the order they were sent (a message may
    // come again after a reconnection: at-least-once, so only first arrivals have to be in order).
    void expect_delivered_in_order(int count, int first = 0, int padding = 0)
    {
        const QJsonArray got = QJsonDocument::fromJson(outbox_peer({QStringLiteral("drain"), uplink_queue_})).array();
        int next = first;
        for (const QJsonValue& v : got) {
            const QJsonObject m = v.toObject();
            EXPECT_EQ(m.value("delivery_mode").toInt(), 2);
            const QString body = m.value("body").toString();
            const int n = body.section(QLatin1Char(' '), 1, 1).toInt();
            EXPECT_EQ(body, QStringLiteral("uplink %1 ").arg(n) + QString(padding, QLatin1Char('x')));
            if (n < first)
                continue;
            if (n == next)
                ++next;
            else
                EXPECT_LT(n, next) << "message " << n << " overtook message " << next;
        }
        EXPECT_EQ(next, first + count) << got.size() << " deliveries";
    }

    BrokerSettings broker_;
    QString uplink_queue_;
    QString uplink_key_;
    QString command_queue_;
    LogCapture log_;
    QTemporaryDir dir_;
    std::unique_ptr<RabbitHandler> link_;
    std::unique_ptr<ServiceDb> db_;
    std::unique_ptr<Backpressure> gate_;
    std::unique_ptr<UplinkOutbox> outbox_;
    int disconnects_ = 0;
    size_t max_in_flight_ = 0;
};
} // namespace

TEST_F(OutboxBrokerTest, messages_sent_while_the_broker_is_down_arrive_after_it_is_back)
{
    make_link();
    make_outbox();
    link_->connect_to_rabbit();
    ASSERT_TRUE(spin_until([this] { return link_->isQueueDeclared(); }, kWaitMs));
    send_range(0, 300);
    ASSERT_TRUE(all_confirmed());

    BrokerAppGuard guard;
    // Messages still on their way when the broker goes away must not be lost either.
    send_range(300, 500);
    ASSERT_TRUE(guard.stopped = rabbitmqctl({QStringLiteral("stop_app")}));
    ASSERT_TRUE(spin_until([this] { return disconnects_ >= 1; }, kWaitMs));
    send_range(500, 800);
    QCoreApplication::processEvents();
    EXPECT_GE(outbox_->waiting(), 300u);

    ASSERT_TRUE(rabbitmqctl({QStringLiteral("start_app")}));
    guard.stopped = false;
    send_range(800, 900);
    ASSERT_TRUE(all_confirmed());
    EXPECT_LE(max_in_flight_, static_cast<size_t>(UplinkOutbox::kInFlight));
    expect_delivered_in_order(900);
}

// Large messages, many more than one window: what is left must still read back whole.
TEST_F(OutboxBrokerTest, a_backlog_left_by_an_earlier_run_is_sent_first)
{
    constexpr int kPadding = 6000;
    make_link(); // not connected: the first run never reaches the broker
    make_outbox();
    send_range(0, 1000, kPadding);
    outbox_.reset();

    make_outbox();
    EXPECT_EQ(outbox_->waiting(), 1000u);
    link_->connect_to_rabbit();
    ASSERT_TRUE(spin_until([this] { return link_->is_connected(); }, kWaitMs));
    send_range(1000, 1100, kPadding);
    ASSERT_TRUE(all_confirmed());
    EXPECT_LE(max_in_flight_, static_cast<size_t>(UplinkOutbox::kInFlight));
    EXPECT_GT(max_in_flight_, 1u); // it does not wait for each confirmation before the next publish
    expect_delivered_in_order(1100, 0, kPadding);
    EXPECT_EQ(db_->outbox_count(), 0) << "confirmed messages are deleted";
}

// The cap is reached while the broker takes nothing: nothing is dropped, and the gate opens again
// once the broker has taken the backlog.
TEST_F(OutboxBrokerTest, a_full_outbox_drops_nothing_and_opens_again_when_drained)
{
    make_link(); // not connected yet
    make_outbox(10);
    send_range(0, 30);
    EXPECT_EQ(outbox_->waiting(), 30u);
    EXPECT_TRUE(gate_->holding());
    link_->connect_to_rabbit();
    ASSERT_TRUE(all_confirmed());
    EXPECT_FALSE(gate_->holding());
    EXPECT_EQ(log_.easylog_text().count(QStringLiteral("Outbox full:")), 1);
    EXPECT_EQ(log_.easylog_text().count(QStringLiteral("Outbox has room again:")), 1);
    expect_delivered_in_order(30);
}
