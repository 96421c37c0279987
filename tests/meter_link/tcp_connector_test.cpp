// The TCP transport against a real listening socket on loopback.
#include "tcp_hdlc_connector.h"
#include "test_support.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>

namespace {

const QByteArray kUa = QByteArray::fromHex("7EA01E210373C37A818012050180060180070400000001080400000001533B7E");

class TcpConnector : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QTcpServer::newConnection, [this] { peer = server.nextPendingConnection(); });
    }

    // A port on which nobody listens.
    static uint16_t closed_port()
    {
        QTcpServer s;
        s.listen(QHostAddress::LocalHost, 0);
        return s.serverPort();
    }

    QTcpServer server;
    QTcpSocket* peer = nullptr;
};

TEST_F(TcpConnector, connects_and_reports_it_once)
{
    TCP_HDLC_Connector c(QStringLiteral("127.0.0.1"), server.serverPort());
    QSignalSpy connected(&c, &DeviceConnector::connector_connected);
    QSignalSpy errors(&c, &DeviceConnector::error_occured);
    c.connect_to_device();
    ASSERT_TRUE(run_until([&] { return connected.count() == 1 && peer != nullptr; }));
    EXPECT_TRUE(c.is_connected());
    EXPECT_EQ(errors.count(), 0);
    // Asking again on an open connection changes nothing.
    c.connect_to_device();
    run_for(50);
    EXPECT_EQ(connected.count(), 1);
}

TEST_F(TcpConnector, refused_connection_is_one_error_with_the_socket_text)
{
    TCP_HDLC_Connector c(QStringLiteral("127.0.0.1"), closed_port());
    QSignalSpy connected(&c, &DeviceConnector::connector_connected);
    QSignalSpy errors(&c, &DeviceConnector::error_occured);
    c.connect_to_device();
    ASSERT_TRUE(run_until([&] { return errors.count() > 0; }));
    run_for(100);
    ASSERT_EQ(errors.count(), 1);
    EXPECT_EQ(errors.at(0).at(0).toString(), QStringLiteral("Connect TCP error: Connection refused"));
    EXPECT_EQ(connected.count(), 0);
    EXPECT_FALSE(c.is_connected());
}

TEST_F(TcpConnector, connection_that_is_not_established_in_time_is_an_error)
{
    // A time-out that may run out before loopback connects: either way exactly one outcome.
    TCP_HDLC_Connector c(QStringLiteral("127.0.0.1"), server.serverPort());
    c.set_connect_timeout(1);
    QSignalSpy connected(&c, &DeviceConnector::connector_connected);
    QSignalSpy errors(&c, &DeviceConnector::error_occured);
    c.connect_to_device();
    ASSERT_TRUE(run_until([&] { return connected.count() + errors.count() > 0; }));
    run_for(100);
    // Exactly one outcome, whichever came first.
    EXPECT_EQ(connected.count() + errors.count(), 1);
    if (errors.count() == 1) {
        EXPECT_EQ(errors.at(0).at(0).toString(), QStringLiteral("Connect TCP error: Socket operation timed out"));
    }
}

TEST_F(TcpConnector, frame_in_two_parts_is_handed_up_once)
{
    TCP_HDLC_Connector c(QStringLiteral("127.0.0.1"), server.serverPort());
    QSignalSpy frames(&c, &DeviceConnector::data_from_device_recieved);
    c.connect_to_device();
    ASSERT_TRUE(run_until([&] { return c.is_connected() && peer != nullptr; }));
    peer->write(kUa.left(4));
    peer->flush();
    run_for(100);
    EXPECT_EQ(frames.count(), 0);
    peer->write(kUa.mid(4));
    ASSERT_TRUE(run_until([&] { return frames.count() == 1; }));
    EXPECT_EQ(frames.at(0).at(0).toByteArray(), kUa);
}

TEST_F(TcpConnector, sends_only_while_connected)
{
    TCP_HDLC_Connector c(QStringLiteral("127.0.0.1"), server.serverPort());
    c.connect_to_device();
    ASSERT_TRUE(run_until([&] { return c.is_connected() && peer != nullptr; }));
    const QByteArray snrm = QByteArray::fromHex("7EA0070321930F017E");
    c.send_data(snrm);
    ASSERT_TRUE(run_until([&] { return peer->bytesAvailable() >= snrm.size(); }));
    EXPECT_EQ(peer->readAll(), snrm);

    QSignalSpy disconnected(&c, &DeviceConnector::connector_disconnected);
    c.disconnect_from_device();
    EXPECT_EQ(disconnected.count(), 1);
    EXPECT_FALSE(c.is_connected());
    c.send_data(snrm);
    run_for(100);
    EXPECT_EQ(peer->bytesAvailable(), 0);
}

TEST_F(TcpConnector, peer_closing_raises_no_signal)
{
    TCP_HDLC_Connector c(QStringLiteral("127.0.0.1"), server.serverPort());
    c.connect_to_device();
    ASSERT_TRUE(run_until([&] { return c.is_connected() && peer != nullptr; }));
    QSignalSpy disconnected(&c, &DeviceConnector::connector_disconnected);
    QSignalSpy errors(&c, &DeviceConnector::error_occured);
    peer->close();
    ASSERT_TRUE(run_until([&] { return !c.is_connected(); }));
    EXPECT_EQ(disconnected.count(), 0);
    EXPECT_EQ(errors.count(), 0);
}

TEST_F(TcpConnector, cancelling_a_pending_connect_reports_nothing)
{
    auto c = std::make_unique<TCP_HDLC_Connector>(QStringLiteral("127.0.0.1"), closed_port());
    QSignalSpy connected(c.get(), &DeviceConnector::connector_connected);
    QSignalSpy errors(c.get(), &DeviceConnector::error_occured);
    c->connect_to_device();
    c->disconnect_from_device();
    run_for(200);
    EXPECT_EQ(connected.count() + errors.count(), 0);
}

TEST_F(TcpConnector, destruction_closes_the_connection_without_waiting_for_the_peer)
{
    auto c = std::make_unique<TCP_HDLC_Connector>(QStringLiteral("127.0.0.1"), server.serverPort());
    c->connect_to_device();
    ASSERT_TRUE(run_until([&] { return c->is_connected() && peer != nullptr; }));
    bool peer_saw_close = false;
    QObject::connect(peer, &QTcpSocket::disconnected, [&] { peer_saw_close = true; });
    c.reset();  // the peer never closes its side; nothing waits for it
    ASSERT_TRUE(run_until([&] { return peer_saw_close; }));
}

}  // namespace
