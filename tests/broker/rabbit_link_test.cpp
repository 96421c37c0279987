// The link against a real RabbitMQ: set-up of the command queue, consuming, publishing, log lines.
#include "link_fixture.h"

#include <QJsonObject>

TEST_F(LinkTest, consumes_its_durable_queue_bound_with_the_routing_key)
{
    RabbitHandler& link = make_link();
    ASSERT_TRUE(connect_and_consume(link));
    EXPECT_TRUE(link.is_connected());
    EXPECT_EQ(seen_.connected, 1);
    EXPECT_EQ(log_.count_debug(QStringLiteral("Connecting to rabbit...")), 1);
    EXPECT_EQ(log_.count_debug(bound_line()), 1);

    const QJsonObject info = peer_queue_info(queue_);
    EXPECT_TRUE(info.value("durable").toBool());
    EXPECT_EQ(info.value("consumers").toInt(), 1);

    peer_publish(key_, R"({"msg_type":"get_version","sender":"s2v.test.reply","cmd_id":"1"})");
    ASSERT_TRUE(received_exactly(1));
    EXPECT_EQ(seen_.received.front(), QByteArray(R"({"msg_type":"get_version","sender":"s2v.test.reply","cmd_id":"1"})"));
}

TEST_F(LinkTest, extra_binding_keys_bind_in_turn_and_the_queue_is_consumed_once)
{
    const QStringList extra{key_ + QStringLiteral(".extra1"), key_ + QStringLiteral(".extra2")};
    RabbitHandler& link = make_link(extra);
    ASSERT_TRUE(connect_and_consume(link));
    EXPECT_EQ(log_.count_debug(bound_line()), 3);
    EXPECT_EQ(peer_queue_info(queue_).value("consumers").toInt(), 1);

    peer_publish(key_, "first");
    peer_publish(extra[0], "second");
    peer_publish(extra[1], "third");
    ASSERT_TRUE(received_exactly(3));
    EXPECT_EQ(seen_.received, (QList<QByteArray>{"first", "second", "third"}));
}

TEST_F(LinkTest, consumed_messages_are_acknowledged_and_not_delivered_again)
{
    RabbitHandler& link = make_link();
    ASSERT_TRUE(connect_and_consume(link));
    peer_publish(key_, "once", 5);
    ASSERT_TRUE(received_exactly(5));
    link_.reset();
    // Unacknowledged messages would be back in the queue once their consumer is gone.
    EXPECT_EQ(peer_queue_info(queue_).value("messages").toInt(), 0);
}

TEST_F(LinkTest, messages_published_while_consuming_are_delivered_in_order)
{
    RabbitHandler& link = make_link();
    ASSERT_TRUE(connect_and_consume(link));
    QList<QByteArray> expected;
    for (int i = 0; i < 200; ++i)
        expected.append(QByteArray("cmd-") + QByteArray::number(i));
    run_peer({QStringLiteral("publish-seq"), key_, QStringLiteral("cmd-"), QStringLiteral("200")});
    ASSERT_TRUE(received_exactly(200));
    EXPECT_EQ(seen_.received, expected);
}

struct PublishCase {
    const char* name;
    QByteArray data;
    QByteArray on_the_wire;
};

TEST_F(LinkTest, published_messages_reach_an_independent_consumer_as_utf8_text)
{
    const PublishCase cases[] = {
        {"uplink json", R"({"modem_id":12345678,"payload":"0AFF"})", R"({"modem_id":12345678,"payload":"0AFF"})"},
        {"cut at first zero byte", QByteArray("head\0tail", 9), "head"},
        {"zero byte first", QByteArray("\0tail", 5), ""},
        {"cyrillic utf-8", "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
        {"invalid utf-8 becomes U+FFFD", "a\xff" "b", "a\xef\xbf\xbd" "b"},
    };
    RabbitHandler& link = make_link();
    ASSERT_TRUE(connect_and_consume(link));
    const QString uplink_key = key_ + QStringLiteral(".uplink.12345678");
    PeerListener listener({uplink_key});
    ASSERT_TRUE(listener.ready());
    for (const PublishCase& c : cases)
        link.send_data_by_routing_key(c.data, uplink_key);
    ASSERT_TRUE(listener.wait_for(static_cast<int>(std::size(cases)), kWaitMs));

    const QList<QJsonObject> got = listener.messages();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const QJsonObject& m = got[static_cast<int>(i)];
        EXPECT_EQ(QByteArray::fromHex(m.value("body_hex").toString().toLatin1()), cases[i].on_the_wire);
        EXPECT_EQ(m.value("routing_key").toString(), uplink_key);
        EXPECT_EQ(m.value("content_type").toString(), QStringLiteral("text/plain"));
        EXPECT_EQ(m.value("content_encoding").toString(), QStringLiteral("utf-8"));
        EXPECT_TRUE(m.value("delivery_mode").isNull()) << "transient: no delivery mode";
        EXPECT_TRUE(m.value("headers").toObject().isEmpty());
    }
    EXPECT_EQ(log_.count_debug(QStringLiteral("RabbitController::send(). Routing key: \"%1\"").arg(uplink_key)),
              static_cast<int>(std::size(cases)));
}

TEST_F(LinkTest, send_data_uses_the_routing_key_of_the_settings)
{
    RabbitHandler& link = make_link();
    ASSERT_TRUE(connect_and_consume(link));
    link.send_data("to myself");
    // The queue is bound with that key, so the message comes back to the link.
    ASSERT_TRUE(received_exactly(1));
    EXPECT_EQ(seen_.received.front(), QByteArray("to myself"));
}

TEST_F(LinkTest, empty_routing_key_publishes_nothing)
{
    RabbitHandler& link = make_link();
    ASSERT_TRUE(connect_and_consume(link));
    PeerListener listener({QStringLiteral("#")});
    ASSERT_TRUE(listener.ready());
    link.send_data_by_routing_key("lost", QString());
    link.send_data_by_routing_key("marker", key_ + QStringLiteral(".marker"));
    ASSERT_TRUE(listener.wait_for(1, kWaitMs));
    spin_for(300);
    const QList<QJsonObject> got = listener.messages();
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got.front().value("body_hex").toString(), QString::fromLatin1(QByteArray("marker").toHex()));
    EXPECT_EQ(log_.count_debug(QStringLiteral("Empty routing key!!!! Not send!")), 1);
}

TEST_F(LinkTest, a_routing_key_too_long_for_amqp_is_refused_and_the_link_stays_up)
{
    RabbitHandler& link = make_link();
    ASSERT_TRUE(connect_and_consume(link));
    link.send_data_by_routing_key("lost", QString(256, QLatin1Char('k')));
    EXPECT_EQ(link.publish_with_confirm("lost", QString(256, QLatin1Char('k'))), 0u);
    link.send_data("still fine");
    ASSERT_TRUE(received_exactly(1));
    EXPECT_EQ(seen_.disconnected, 0);
    EXPECT_EQ(log_.easylog_text().count(QStringLiteral("Routing key longer than 255 bytes")), 2);
}

TEST_F(LinkTest, persistent_publish_is_confirmed_by_the_broker)
{
    RabbitHandler& link = make_link();
    ASSERT_TRUE(connect_and_consume(link));
    PeerListener listener({key_ + QStringLiteral(".stored")});
    ASSERT_TRUE(listener.ready());
    const quint64 first = link.publish_with_confirm("one", key_ + QStringLiteral(".stored"));
    const quint64 second = link.publish_with_confirm("two", key_ + QStringLiteral(".stored"));
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, first);
    ASSERT_TRUE(spin_until([&] { return seen_.confirmed.size() == 2; }, kWaitMs));
    EXPECT_EQ(seen_.confirmed, (QList<quint64>{first, second}));
    EXPECT_TRUE(seen_.failed.isEmpty());
    ASSERT_TRUE(listener.wait_for(2, kWaitMs));
    EXPECT_EQ(listener.messages().front().value("delivery_mode").toInt(), 2);
}

TEST_F(LinkTest, without_a_connection_sending_is_logged_and_dropped_and_disconnecting_does_nothing)
{
    RabbitHandler& link = make_link();
    link.disconnect_from_rabbit();
    link.send_data_by_routing_key("lost", key_);
    EXPECT_EQ(link.publish_with_confirm("lost", key_), 0u);
    spin_for(200);
    EXPECT_EQ(log_.debug_lines(), (QStringList{
        QStringLiteral("RabbitController::send(). Routing key: \"%1\"").arg(key_),
        QStringLiteral("No rabbit connection!"),
        QStringLiteral("RabbitController::send(). Routing key: \"%1\"").arg(key_),
        QStringLiteral("No rabbit connection!"),
    }));
    EXPECT_EQ(seen_.disconnected, 0);
    EXPECT_FALSE(link.isQueueDeclared());
}

TEST_F(LinkTest, disconnect_from_rabbit_ends_the_connection_until_asked_again)
{
    RabbitHandler& link = make_link();
    ASSERT_TRUE(connect_and_consume(link));
    link.disconnect_from_rabbit();
    ASSERT_TRUE(spin_until([&] { return seen_.disconnected == 1; }, kWaitMs));
    EXPECT_FALSE(link.is_connected());
    EXPECT_EQ(log_.count_debug(QStringLiteral("RabbitController. client amqp disconnected. queue name: \"%1\"").arg(queue_)), 1);
    spin_for(1000);
    EXPECT_EQ(seen_.connected, 1) << "no reconnection after an explicit disconnect";
    EXPECT_EQ(peer_queue_info(queue_).value("consumers").toInt(), 0);

    link.connect_to_rabbit();
    ASSERT_TRUE(spin_until([&] { return seen_.connected == 2 && link.isQueueDeclared(); }, kWaitMs));
    peer_publish(key_, "again");
    ASSERT_TRUE(received_exactly(1));
}

TEST(LinkVersion, reports_its_own_version_text)
{
    RabbitHandler link(QString(), QString(), QString(), QString(), QString(), {});
    EXPECT_EQ(link.get_version(), QStringLiteral("1.0.0 Beta. Build: 11.03.2024 15:23"));
}

TEST_F(LinkTest, a_refused_login_is_logged_without_the_password_and_retried)
{
    BrokerSettings wrong = broker_;
    wrong.password = QStringLiteral("wrong_secret_pw_1234");
    RabbitHandler& link = make_link({}, wrong.url());
    link.connect_to_rabbit();
    ASSERT_TRUE(spin_until([&] { return log_.easylog_text().count(QStringLiteral("ACCESS_REFUSED")) >= 2; }, kWaitMs))
        << log_.easylog_text().toStdString();
    const QString text = log_.easylog_text() + log_.debug_lines().join('\n');
    EXPECT_FALSE(text.contains(QStringLiteral("wrong_secret_pw_1234")));
    EXPECT_TRUE(text.contains(QStringLiteral("RabbitController. Connection to amqp://%1:****@127.0.0.1:%2/ failed: login:")
                                  .arg(broker_.user)
                                  .arg(broker_.port)))
        << text.toStdString();
    EXPECT_EQ(seen_.connected, 0);
    EXPECT_FALSE(link.is_connected());
}

TEST_F(LinkTest, a_missing_exchange_ends_each_connection_with_the_brokers_reason)
{
    link_ = std::make_unique<RabbitHandler>(broker_.url(), broker_.vhost, queue_, QStringLiteral("s2v.no.such.exchange"),
                                            key_, QStringList{});
    LinkTimeouts timeouts;
    timeouts.first_retry = std::chrono::milliseconds(200);
    link_->set_link_timeouts(timeouts);
    seen_.attach(*link_);
    link_->connect_to_rabbit();
    ASSERT_TRUE(spin_until([&] { return seen_.disconnected >= 2; }, kWaitMs));
    EXPECT_TRUE(log_.easylog_text().contains(QStringLiteral("NOT_FOUND"))) << log_.easylog_text().toStdString();
    EXPECT_EQ(log_.count_debug(bound_line()), 0);
    EXPECT_FALSE(link_->isQueueDeclared());
}
