// Only listed broker users command the service: the gate behind the real broker link, with a
// second broker user of the test's own and pika publishers that set (or omit, or forge) user-id.
#include "broker_peer.h"
#include "command_gate.h"
#include "handlers_commander.h"
#include "log_lines.h"
#include "rabbit_handler.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iterator>
#include <memory>

namespace {
constexpr int kWaitMs = 60000;

class CommandAccessTest : public ::testing::Test {
protected:
    static QString other_user() { return QStringLiteral("s2v_access_other_%1").arg(QCoreApplication::applicationPid()); }
    static QString other_password() { return QStringLiteral("s2v_access_other_pw"); }

    // A second broker user, allowed to publish on the vhost but not listed in command_users.
    static void SetUpTestSuite()
    {
        const BrokerSettings broker = BrokerSettings::from_environment();
        rabbitmqctl({QStringLiteral("add_user"), other_user(), other_password()});
        rabbitmqctl({QStringLiteral("set_permissions"), QStringLiteral("-p"), broker.vhost, other_user(),
                     QStringLiteral(".*"), QStringLiteral(".*"), QStringLiteral(".*")});
    }
    static void TearDownTestSuite() { rabbitmqctl({QStringLiteral("delete_user"), other_user()}); }

    void SetUp() override
    {
        broker_ = BrokerSettings::from_environment();
        run_peer({QStringLiteral("setup")});
        ASSERT_TRUE(dir_.isValid());
        previous_dir_ = QDir::currentPath();
        QDir::setCurrent(dir_.path());
        static int counter = 0;
        const QString tag = QStringLiteral("%1_%2").arg(QCoreApplication::applicationPid()).arg(++counter);
        queue_ = QStringLiteral("s2v_access_queue_") + tag;
        key_ = QStringLiteral("s2v.access.") + tag;
        reply_key_ = QStringLiteral("s2v.access_replies.") + tag;

        settings_ = std::make_unique<Settings>();
        status_store_ = std::make_unique<ExchangeStatusController>();
        relay_statuses_ = std::make_unique<RelayStatusController>(engine_tasks_, *status_store_);
        commander_ = std::make_unique<HandlersCommander>(gray_list_, schedule_file_, *relay_statuses_,
                                                         *status_store_, *settings_);
        link_ = std::make_unique<RabbitHandler>(broker_.url(), broker_.vhost, queue_, broker_.exchange, key_,
                                                QStringList());
        QObject::connect(commander_.get(), &HandlersCommander::send_to_rabbit, link_.get(),
                         &IRabbitController::send_data_by_routing_key);
    }

    void start_with_gate(const QStringList& users)
    {
        gate_ = std::make_unique<CommandGate>(users);
        QObject::connect(link_.get(), &IRabbitController::data_received_from, gate_.get(),
                         &CommandGate::message_received);
        QObject::connect(gate_.get(), &CommandGate::command_accepted, commander_.get(),
                         &HandlersCommander::data_from_rabbit_received);
        QObject::connect(gate_.get(), &CommandGate::send_to_rabbit, link_.get(),
                         &IRabbitController::send_data_by_routing_key);
        link_->connect_to_rabbit();
        ASSERT_TRUE(spin_until([this] { return link_->isQueueDeclared(); }, kWaitMs));
    }

    void TearDown() override
    {
        link_.reset();
        gate_.reset();
        commander_.reset();
        run_peer({QStringLiteral("delete-queue"), queue_});
        QDir::setCurrent(previous_dir_);
    }

    QByteArray version_request(const char* cmd_id) const
    {
        return QByteArray(R"({"msg_type":"version","sender":")") + reply_key_.toUtf8() + R"(","cmd_id":")" + cmd_id
            + R"("})";
    }

    QByteArray publish_as(const QString& user, const QString& password, const QString& user_id,
                          const QByteArray& body) const
    {
        return run_peer({QStringLiteral("publish-as"), user, password, user_id, key_, QString::fromLatin1(body.toHex())})
            .trimmed();
    }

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
    GrayMeterListSettings gray_list_;
    ScheduleFileController schedule_file_;
    std::unique_ptr<ExchangeStatusController> status_store_;
    std::vector<MeterExchangeTask> engine_tasks_;
    std::unique_ptr<RelayStatusController> relay_statuses_;
    std::unique_ptr<HandlersCommander> commander_;
    std::unique_ptr<CommandGate> gate_;
    std::unique_ptr<RabbitHandler> link_;
};

const QByteArray kVersion = R"({"version":"1.0.2 Build: 15.03.2024 12:17"})";

// Lines logged from the moment it is made.
class LogSince {
public:
    LogSince()
    {
        install_log_line_capture();
        first_ = captured_log_lines().size();
    }
    int count_containing(const std::string& text) const
    {
        const std::vector<std::string>& lines = captured_log_lines();
        int count = 0;
        for (size_t i = first_; i < lines.size(); ++i)
            count += lines[i].find(text) != std::string::npos ? 1 : 0;
        return count;
    }

private:
    size_t first_ = 0;
};
} // namespace

TEST_F(CommandAccessTest, only_listed_users_are_obeyed_and_the_others_are_told_why)
{
    LogSince log;
    start_with_gate({broker_.user});
    PeerListener replies({reply_key_});
    ASSERT_TRUE(replies.ready());

    struct Case {
        const char* name;
        QString user, password, user_id;
        QByteArray expected_body;
    };
    const QByteArray refused_unlisted = QByteArray(R"({"cmd_id":"other","data":"Command refused: user )")
        + other_user().toUtf8() + R"( may not command this service","msg_type":"error"})";
    const Case cases[] = {
        {"listed user with user-id", broker_.user, broker_.password, broker_.user,
         QByteArray(R"({"cmd_id":"listed","data":)") + kVersion + R"(,"msg_type":"response"})"},
        {"listed user without user-id", broker_.user, broker_.password, QStringLiteral("-"),
         R"({"cmd_id":"none","data":"Command refused: the message has no user-id property","msg_type":"error"})"},
        {"other user with its own user-id", other_user(), other_password(), other_user(), refused_unlisted},
    };
    const char* ids[] = {"listed", "none", "other"};
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(publish_as(cases[i].user, cases[i].password, cases[i].user_id, version_request(ids[i])),
                  QByteArray("published"))
            << cases[i].name;
    // RabbitMQ itself refuses a user-id that is not the publisher's login, so none can be forged.
    EXPECT_EQ(publish_as(other_user(), other_password(), broker_.user, version_request("forged")),
              QByteArray("refused"));

    ASSERT_TRUE(replies.wait_for(3, kWaitMs));
    spin_for(500); // nothing more may come
    const QList<QJsonObject> messages = replies.messages();
    ASSERT_EQ(messages.size(), 3);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(body(messages[static_cast<int>(i)]), cases[i].expected_body) << cases[i].name;
    EXPECT_EQ(log.count_containing("Command refused: it carries no user-id"), 1);
    EXPECT_EQ(log.count_containing("is not in [rabbit_settings] command_users"), 1);
}

TEST_F(CommandAccessTest, an_empty_list_obeys_every_user_and_warns_once_at_start)
{
    LogSince log;
    start_with_gate({});
    EXPECT_EQ(log.count_containing("Commands accepted from every broker user"), 1);
    PeerListener replies({reply_key_});
    ASSERT_TRUE(replies.ready());
    EXPECT_EQ(publish_as(other_user(), other_password(), QStringLiteral("-"), version_request("anyone")),
              QByteArray("published"));
    ASSERT_TRUE(replies.wait_for(1, kWaitMs));
    EXPECT_EQ(body(replies.messages().front()),
              QByteArray(R"({"cmd_id":"anyone","data":)") + kVersion + R"(,"msg_type":"response"})");
    EXPECT_EQ(log.count_containing("Commands accepted from every broker user"), 1);
}

TEST_F(CommandAccessTest, command_client_names_its_login_and_is_obeyed_when_listed)
{
    start_with_gate({QStringLiteral("someone_else"), broker_.user});
    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SPODES_TO_VARNOK5_CONN_PATH"), broker_.url());
    client.setProcessEnvironment(env);
    client.start(QStringLiteral(COMMAND_CLIENT_BINARY),
                 QStringList{"--routing-key", key_, "--vhost", broker_.vhost, "--exchange", broker_.exchange,
                             "--timeout", "30", "--cmd-id", "cc", "--msg-type", "version"});
    // The gate answers on this thread's event loop, so keep it running while the client waits.
    ASSERT_TRUE(spin_until([&] { return client.state() == QProcess::NotRunning; }, 120000));
    EXPECT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();
    EXPECT_EQ(client.readAllStandardOutput().trimmed(),
              QByteArray(R"({"cmd_id":"cc","data":)") + kVersion + R"(,"msg_type":"response"})");
}
