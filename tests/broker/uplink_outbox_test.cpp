// The outbox while the broker is out of reach: it keeps what it is given, in order, within its bound.
#include "backpressure.h"
#include "log_capture.h"
#include "outbox_settings.h"
#include "rabbit_handler.h"
#include "service_db.h"
#include "uplink_outbox.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {
// Never connected: every message has to wait in the outbox.
RabbitHandler offline_link()
{
    return RabbitHandler(QStringLiteral("amqp://u:p@127.0.0.1:1/"), QStringLiteral("/"), QStringLiteral("q"),
                         QStringLiteral("x"), QStringLiteral("k"), {});
}

QList<QByteArray> stored_bodies(const QString& path)
{
    ServiceDb db(path);
    EXPECT_EQ(db.open(), ServiceDb::Status::Ok);
    std::vector<OutboxRow> rows;
    EXPECT_TRUE(db.outbox_after(0, 1000, rows));
    QList<QByteArray> bodies;
    for (const auto& r : rows)
        bodies.append(r.routing_key + '|' + r.body);
    return bodies;
}

class UplinkOutboxTest : public ::testing::Test {
protected:
    QString path() const { return dir_.filePath(QStringLiteral("service_state.db")); }
    int count_in_log(const QString& text) const { return log_.easylog_text().count(text); }
    std::unique_ptr<ServiceDb> open_db() const
    {
        auto db = std::make_unique<ServiceDb>(path());
        EXPECT_EQ(db->open(), ServiceDb::Status::Ok);
        return db;
    }

    LogCapture log_;
    QTemporaryDir dir_;
};
} // namespace

TEST_F(UplinkOutboxTest, messages_wait_in_order_and_outlive_the_outbox)
{
    auto link = offline_link();
    {
        auto db = open_db();
        UplinkOutbox outbox(link, *db, nullptr);
        for (int i = 0; i < 5; ++i)
            outbox.send_data_by_routing_key("m" + QByteArray::number(i), QStringLiteral("key.%1").arg(i));
        QCoreApplication::processEvents();
        EXPECT_EQ(outbox.waiting(), 5u);
        EXPECT_EQ(outbox.in_flight(), 0u);
    }
    EXPECT_EQ(stored_bodies(path()),
              (QList<QByteArray>{"key.0|m0", "key.1|m1", "key.2|m2", "key.3|m3", "key.4|m4"}));
    auto db = open_db();
    UplinkOutbox again(link, *db, nullptr);
    EXPECT_EQ(again.waiting(), 5u);
    EXPECT_TRUE(log_.easylog_text().contains(QStringLiteral("holds 5 messages for the broker")));
}

TEST_F(UplinkOutboxTest, a_full_outbox_keeps_everything_and_holds_reads_back)
{
    auto link = offline_link();
    Backpressure gate(3, 1 << 20);
    {
        auto db = open_db();
        UplinkOutbox outbox(link, *db, &gate);
        for (int i = 0; i < 2; ++i)
            outbox.send_data_by_routing_key("m" + QByteArray::number(i), QStringLiteral("k"));
        EXPECT_FALSE(gate.holding());
        for (int i = 2; i < 5; ++i)
            outbox.send_data_by_routing_key("m" + QByteArray::number(i), QStringLiteral("k"));
        EXPECT_TRUE(gate.holding());
        EXPECT_EQ(outbox.waiting(), 5u) << "nothing dropped";
        EXPECT_EQ(outbox.stored_bytes(), 5 * 3);
        EXPECT_EQ(count_in_log(QStringLiteral("Outbox full:")), 1) << "one line when holding starts";
    }
    EXPECT_EQ(stored_bodies(path()), (QList<QByteArray>{"k|m0", "k|m1", "k|m2", "k|m3", "k|m4"}));
    // After a restart the backlog alone puts the gate on hold again.
    Backpressure again(3, 1 << 20);
    auto db = open_db();
    UplinkOutbox outbox(link, *db, &again);
    EXPECT_TRUE(again.holding());
    EXPECT_EQ(outbox.waiting(), 5u);
}

TEST_F(UplinkOutboxTest, a_message_the_broker_could_never_take_is_not_stored)
{
    auto link = offline_link();
    auto db = open_db();
    UplinkOutbox outbox(link, *db, nullptr);
    outbox.send_data_by_routing_key("m", QString());
    outbox.send_data_by_routing_key("m", QString(256, QLatin1Char('k')));
    EXPECT_EQ(outbox.waiting(), 0u);
    EXPECT_TRUE(stored_bodies(path()).isEmpty());
}

TEST_F(UplinkOutboxTest, settings_come_from_the_outbox_group_with_safe_defaults)
{
    struct Case {
        const char* name;
        const char* ini;
        bool enabled;
        size_t max_messages;
        int64_t max_bytes;
        const char* file;
    };
    constexpr int64_t kBytes = 256LL * 1024 * 1024;
    const Case cases[] = {
        {"no group", "[rabbit_settings]\nvhost=/api\n", true, 100000, kBytes, "uplink_outbox.dat"},
        {"all set", "[outbox]\nenabled=false\nmax_messages=500\nmax_bytes=65536\nfile=backlog.dat\n", false, 500,
         65536, "backlog.dat"},
        {"bad bound", "[outbox]\nmax_messages=-3\nmax_bytes=-1\n", true, 100000, kBytes, "uplink_outbox.dat"},
        {"zero bound", "[outbox]\nmax_messages=0\nmax_bytes=0\n", true, 100000, kBytes, "uplink_outbox.dat"},
        {"path outside", "[outbox]\nfile=../../etc/x.dat\n", true, 100000, kBytes, "uplink_outbox.dat"},
        {"absolute path", "[outbox]\nfile=/tmp/x.dat\n", true, 100000, kBytes, "uplink_outbox.dat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString ini = dir_.filePath(QStringLiteral("settings.ini"));
        QFile f(ini);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.ini);
        f.close();
        const OutboxSettings s = OutboxSettings::read(ini);
        EXPECT_EQ(s.enabled, c.enabled);
        EXPECT_EQ(s.max_messages, c.max_messages);
        EXPECT_EQ(s.max_bytes, c.max_bytes);
        EXPECT_EQ(s.file, QString::fromUtf8(c.file));
    }
}
