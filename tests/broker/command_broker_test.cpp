// The command handler behind the real broker link, driven by independent clients over the
// project's RabbitMQ: pika publishing raw bodies, and the command_client program.
#include "broker_peer.h"
#include "handlers_commander.h"
#include "rabbit_handler.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {
// Upper limit in milliseconds for the waits on the queue declaration and on the replies.
constexpr int kWaitMs = 60000;

// Joins a HandlersCommander and a RabbitHandler by signals alone: link_ hands over each incoming
// body, commander_ answers through send_to_rabbit, and a changed meter time-out goes to settings_.
// Members that take references are declared after what they refer to, so automatic destruction in
// reverse order leaves no dangling reference.
class CommandBrokerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        broker_ = BrokerSettings::from_environment();
        run_peer({QStringLiteral("setup")}); // fails the test when the broker is not running
        ASSERT_TRUE(dir_.isValid());
        previous_dir_ = QDir::currentPath();
        // Must come before the components are built: the tests look for gray_list.xml and
        // settings.ini in dir_, and the components are given no path of their own.
        QDir::setCurrent(dir_.path());
        // Process id plus counter keeps the names apart between tests and between test programs
        // running at once: the second test of process 4711 gets the tag "4711_2".
        static int counter = 0;
        const QString tag = QStringLiteral("%1_%2").arg(QCoreApplication::applicationPid()).arg(++counter);
        queue_ = QStringLiteral("s2v_command_queue_") + tag;
        key_ = QStringLiteral("s2v.commands.") + tag;
        reply_key_ = QStringLiteral("s2v.replies.") + tag;

        settings_ = std::make_unique<Settings>();
        gray_list_ = std::make_unique<GrayMeterListSettings>();
        schedule_file_ = std::make_unique<ScheduleFileController>();
        status_store_ = std::make_unique<ExchangeStatusController>();
        relay_statuses_ = std::make_unique<RelayStatusController>(engine_tasks_, *status_store_);
        commander_ = std::make_unique<HandlersCommander>(*gray_list_, *schedule_file_, *relay_statuses_,
                                                         *status_store_, *settings_);
        link_ = std::make_unique<RabbitHandler>(broker_.url(), broker_.vhost, queue_, broker_.exchange, key_,
                                                QStringList());
        // The three connections are made before connect_to_rabbit, so even the first message finds
        // its receiver and its way back.
        QObject::connect(commander_.get(), &HandlersCommander::meter_timeout_changed, settings_.get(),
                         &Settings::set_wait_meter_timeout);
        QObject::connect(commander_.get(), &HandlersCommander::send_to_rabbit, link_.get(),
                         &IRabbitController::send_data_by_routing_key);
        QObject::connect(link_.get(), &IRabbitController::data_received, commander_.get(),
                         &HandlersCommander::data_from_rabbit_received);
        link_->connect_to_rabbit();
        // Tests publish straight after SetUp, and RabbitMQ drops a message that no queue is there
        // to take.
        ASSERT_TRUE(spin_until([this] { return link_->isQueueDeclared(); }, kWaitMs));
    }

    void TearDown() override
    {
        // The link goes first, so nothing is delivered to a destroyed commander_ and this process
        // has let go of the queue before the peer deletes it.
        link_.reset();
        commander_.reset();
        run_peer({QStringLiteral("delete-queue"), queue_});
        QDir::setCurrent(previous_dir_);
    }

    // Pastes the arguments in unescaped, so they must not need JSON escaping; data is raw JSON,
    // and nullptr leaves the member out. request("version", nullptr, "1") gives msg_type
    // "version", the test's reply key as sender and cmd_id "1".
    QByteArray request(const char* msg_type, const char* data = nullptr, const char* cmd_id = "c") const
    {
        QByteArray text = QByteArray(R"({"msg_type":")") + msg_type + R"(","sender":")" + reply_key_.toUtf8()
            + R"(","cmd_id":")" + cmd_id + '"';
        if (data)
            text += QByteArray(R"(,"data":)") + data;
        return text + "}";
    }

    // The listener reports bodies as hex, which lets the tests compare exact bytes instead of
    // parsed JSON.
    static QByteArray body(const QJsonObject& message)
    {
        return QByteArray::fromHex(message.value(QStringLiteral("body_hex")).toString().toLatin1());
    }

    BrokerSettings broker_;
    QTemporaryDir dir_;
    QString previous_dir_;
    QString queue_;
    QString key_;
    QString reply_key_;
    std::unique_ptr<Settings> settings_;
    std::unique_ptr<GrayMeterListSettings> gray_list_;
    std::unique_ptr<ScheduleFileController> schedule_file_;
    std::unique_ptr<ExchangeStatusController> status_store_;
    std::vector<MeterExchangeTask> engine_tasks_;
    std::unique_ptr<RelayStatusController> relay_statuses_;
    std::unique_ptr<HandlersCommander> commander_;
    std::unique_ptr<RabbitHandler> link_;
};
} // namespace

TEST_F(CommandBrokerTest, commands_from_an_independent_client_are_answered_on_their_sender_key)
{
    // The listener has to be ready before the first publish, or an early reply would find no queue
    // and be lost.
    PeerListener replies({reply_key_});
    ASSERT_TRUE(replies.ready());
    peer_publish(key_, request("version", nullptr, "1"));
    peer_publish(key_, "{\"msg_type\":\"version\""); // broken: no reply, and the service carries on
    // Well-formed JSON, but the top level is an array, so this one brings no reply either. Six
    // messages go out and four replies are due.
    peer_publish(key_, R"([{"msg_type":"version"}])");
    // meter_address is left out on purpose: the get_gray_list reply below shows it as 0.
    peer_publish(key_, request("set_gray_list", R"({"data":{"gray_list_meters":[{"modem_id":77,"password":"pw","ip":"10.1.1.1","port":502}]}})", "2"));
    peer_publish(key_, request("get_gray_list", nullptr, "3"));
    peer_publish(key_, request("reboot", nullptr, "4"));
    ASSERT_TRUE(replies.wait_for(4, kWaitMs));
    spin_for(500); // nothing more may come
    const QList<QJsonObject> messages = replies.messages();
    ASSERT_EQ(messages.size(), 4);
    for (const QJsonObject& message : messages) {
        EXPECT_EQ(message.value("routing_key").toString(), reply_key_);
        EXPECT_EQ(message.value("content_type").toString(), "text/plain");
    }
    // Whole bodies can be compared because QJsonObject writes its members sorted by name: cmd_id,
    // data, msg_type. The ids 1 to 4 also prove that replies come in the order of the requests.
    EXPECT_EQ(body(messages[0]),
              QByteArray(R"({"cmd_id":"1","data":{"version":"1.0.2 Build: 15.03.2024 12:17"},"msg_type":"response"})"));
    EXPECT_EQ(body(messages[1]), QByteArray(R"({"cmd_id":"2","data":{"result":true},"msg_type":"response"})"));
    EXPECT_EQ(body(messages[2]),
              QByteArray(R"({"cmd_id":"3","data":{"gray_list_meters":[{"ip":"10.1.1.1","meter_address":0,)"
                         R"("modem_id":77,"password":"pw","port":502}]},"msg_type":"response"})"));
    EXPECT_EQ(body(messages[3]), QByteArray(R"({"cmd_id":"4","data":"Can't handle this command:reboot","msg_type":"error"})"));
    EXPECT_TRUE(QFile::exists(dir_.filePath("gray_list.xml")));
}

// Runs the client as a separate process while the service lives in this one, and carries a
// time-out through a write and a read back.
TEST_F(CommandBrokerTest, command_client_gets_the_services_reply)
{
    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SPODES_TO_VARNOK5_CONN_PATH"), broker_.url());
    client.setProcessEnvironment(env);
    // One QProcess serves both runs, which works because each call waits for NotRunning before it
    // returns.
    const auto run = [&](const QStringList& command) {
        client.start(QStringLiteral(COMMAND_CLIENT_BINARY),
                     QStringList{"--routing-key", key_, "--vhost", broker_.vhost, "--exchange", broker_.exchange,
                                 "--timeout", "30", "--cmd-id", "cc"}
                         + command);
        // The service answers on this thread's event loop, so keep it running while the client waits.
        EXPECT_TRUE(spin_until([&] { return client.state() == QProcess::NotRunning; }, 120000));
        EXPECT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
        return client.readAllStandardOutput().trimmed();
    };
    // The time-out is sent as the text "25" and comes back below as the number 25.
    EXPECT_EQ(run({"--msg-type", "set_meter_timeout", "--data", R"({"meter_timeout":"25"})"}),
              QByteArray(R"({"cmd_id":"cc","data":{"write_result":true},"msg_type":"response"})"));
    EXPECT_EQ(run({"--msg-type", "get_meter_timeout"}),
              QByteArray(R"({"cmd_id":"cc","data":{"meter_timeout":25},"msg_type":"response"})"));
    // The service keeps a time-out set by command in its database; settings.ini is the operator's.
    QFile file(dir_.filePath("settings.ini"));
    // Opening must succeed, so a missing settings.ini fails the test instead of passing the check
    // below unnoticed.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("wait_meter_timeout=25"));
}

int main(int argc, char** argv)
{
    // The application object has to exist before any test runs, since sockets, processes and
    // queued signals depend on its event loop.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
