// The outbox while the broker is out of reach: it keeps what it is given, in order, within its bound.
#include "log_capture.h"
#include "outbox_settings.h"
#include "rabbit_handler.h"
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
    OutboxStore store(path);
    std::deque<OutboxStore::Record> live;
    EXPECT_TRUE(store.open(live));
    QList<QByteArray> bodies;
    for (const auto& r : live) {
        QByteArray key, body;
        EXPECT_TRUE(store.read(r, key, body));
        bodies.append(key + '|' + body);
    }
    return bodies;
}

class UplinkOutboxTest : public ::testing::Test {
protected:
    QString path() const { return dir_.filePath(QStringLiteral("uplink_outbox.dat")); }
    int drop_warnings() const { return log_.easylog_text().count(QStringLiteral("Outbox. Full with")); }

    LogCapture log_;
    QTemporaryDir dir_;
};
} // namespace

TEST_F(UplinkOutboxTest, messages_wait_in_order_and_outlive_the_outbox)
{
    auto link = offline_link();
    {
        UplinkOutbox outbox(link, path(), 100);
        for (int i = 0; i < 5; ++i)
            outbox.send_data_by_routing_key("m" + QByteArray::number(i), QStringLiteral("key.%1").arg(i));
        QCoreApplication::processEvents();
        EXPECT_EQ(outbox.waiting(), 5u);
        EXPECT_EQ(outbox.in_flight(), 0u);
    }
    EXPECT_EQ(stored_bodies(path()),
              (QList<QByteArray>{"key.0|m0", "key.1|m1", "key.2|m2", "key.3|m3", "key.4|m4"}));
    UplinkOutbox again(link, path(), 100);
    EXPECT_EQ(again.waiting(), 5u);
    EXPECT_TRUE(log_.easylog_text().contains(QStringLiteral("holds 5 messages for the broker")));
}

TEST_F(UplinkOutboxTest, a_full_outbox_drops_the_oldest_with_a_warning)
{
    auto link = offline_link();
    {
        UplinkOutbox outbox(link, path(), 3);
        for (int i = 0; i < 3; ++i)
            outbox.send_data_by_routing_key("m" + QByteArray::number(i), QStringLiteral("k"));
        EXPECT_EQ(drop_warnings(), 0);
        outbox.send_data_by_routing_key("m3", QStringLiteral("k"));
        outbox.send_data_by_routing_key("m4", QStringLiteral("k"));
        EXPECT_EQ(outbox.waiting(), 3u);
        // One line when the overflow starts, not one per message.
        EXPECT_EQ(drop_warnings(), 1);
        EXPECT_TRUE(log_.easylog_text().contains(QStringLiteral("dropped the oldest, 1 lost so far"))) << log_.easylog_text().toStdString();
    }
    EXPECT_EQ(stored_bodies(path()), (QList<QByteArray>{"k|m2", "k|m3", "k|m4"}));
    // A smaller bound after a restart trims the backlog the same way.
    UplinkOutbox smaller(link, path(), 2);
    EXPECT_EQ(smaller.waiting(), 2u);
    EXPECT_EQ(drop_warnings(), 2);
    EXPECT_EQ(stored_bodies(path()), (QList<QByteArray>{"k|m3", "k|m4"}));
}

TEST_F(UplinkOutboxTest, a_message_the_broker_could_never_take_is_not_stored)
{
    auto link = offline_link();
    UplinkOutbox outbox(link, path(), 10);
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
        const char* file;
    };
    const Case cases[] = {
        {"no group", "[rabbit_settings]\nvhost=/api\n", true, 100000, "uplink_outbox.dat"},
        {"all set", "[outbox]\nenabled=false\nmax_messages=500\nfile=backlog.dat\n", false, 500, "backlog.dat"},
        {"bad bound", "[outbox]\nmax_messages=-3\n", true, 100000, "uplink_outbox.dat"},
        {"zero bound", "[outbox]\nmax_messages=0\n", true, 100000, "uplink_outbox.dat"},
        {"path outside", "[outbox]\nfile=../../etc/x.dat\n", true, 100000, "uplink_outbox.dat"},
        {"absolute path", "[outbox]\nfile=/tmp/x.dat\n", true, 100000, "uplink_outbox.dat"},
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
        EXPECT_EQ(s.file, QString::fromUtf8(c.file));
    }
}
