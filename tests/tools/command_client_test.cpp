// command_client as a user runs it: a separate process, the broker URL from the environment or a
// file, a peer on the broker in place of the service.
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

namespace {
QString env_or(const char* name, const char* fallback)
{
    const QByteArray value = qgetenv(name);
    return value.isEmpty() ? QString::fromLatin1(fallback) : QString::fromLocal8Bit(value);
}

// The project's broker as scripts/broker-env describes it.
struct Broker {
    QString port = env_or("S2V_BROKER_PORT", "5679");
    QString user = env_or("S2V_BROKER_USER", "s2v_test");
    QString password = env_or("S2V_BROKER_PASSWORD", "s2v_test_password");
    QString vhost = env_or("S2V_BROKER_VHOST", "/api");
    QString exchange = env_or("S2V_BROKER_EXCHANGE", "kestil.api");
    QString url() const { return QStringLiteral("amqp://%1:%2@127.0.0.1:%3/").arg(user, password, port); }
};

struct ClientRun {
    int exit_code = -1;
    QByteArray out;
    QByteArray err;
    QJsonObject reply() const { return QJsonDocument::fromJson(out).object(); }
};

class CommandClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        const QString unique = QUuid::createUuid().toString(QUuid::Id128);
        service_key_ = QStringLiteral("command_client_test.service.") + unique;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("S2V_BROKER_PORT", broker_.port);
        env.insert("S2V_BROKER_USER", broker_.user);
        env.insert("S2V_BROKER_PASSWORD", broker_.password);
        env.insert("S2V_BROKER_VHOST", broker_.vhost);
        env.insert("S2V_BROKER_EXCHANGE", broker_.exchange);
        peer_.setProcessEnvironment(env);
        peer_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        peer_.start(QStringLiteral("/usr/bin/python3"),
                    {QStringLiteral(COMMAND_PEER_SCRIPT), QStringLiteral("command_client_test.") + unique, service_key_});
        ASSERT_TRUE(peer_.waitForStarted(30000));
        while (!peer_.canReadLine() && peer_.state() == QProcess::Running)
            peer_.waitForReadyRead(60000);
        ASSERT_EQ(peer_.readLine().trimmed(), QByteArray("ready")) << "is the broker running (scripts/start-broker)?";
    }

    void TearDown() override
    {
        peer_.kill();
        peer_.waitForFinished(30000);
    }

    ClientRun run(QStringList arguments, const QString& url_variable)
    {
        QProcess client;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("SPODES_TO_VARNOK5_CONN_PATH");
        if (!url_variable.isNull())
            env.insert("SPODES_TO_VARNOK5_CONN_PATH", url_variable);
        client.setProcessEnvironment(env);
        client.start(QStringLiteral(COMMAND_CLIENT_BINARY), arguments);
        ClientRun result;
        if (!client.waitForStarted(30000) || !client.waitForFinished(120000)) {
            client.kill();
            client.waitForFinished(30000);
            ADD_FAILURE() << "command_client did not finish";
            return result;
        }
        result.exit_code = client.exitStatus() == QProcess::NormalExit ? client.exitCode() : -1;
        result.out = client.readAllStandardOutput();
        result.err = client.readAllStandardError();
        return result;
    }
    ClientRun run(QStringList arguments) { return run(arguments, broker_.url()); }
    QStringList to_peer(const char* msg_type) const
    {
        return {"--msg-type", msg_type, "--routing-key", service_key_, "--exchange", broker_.exchange,
                "--vhost", broker_.vhost, "--timeout", "30"};
    }

    QTemporaryDir dir_;
    Broker broker_;
    QString service_key_;
    QProcess peer_;
};
} // namespace

TEST_F(CommandClientTest, prints_the_reply_to_its_request)
{
    QFile data(dir_.filePath("data.json"));
    ASSERT_TRUE(data.open(QIODevice::WriteOnly));
    data.write(R"({"data":{"gray_list_meters":[{"modem_id":5,"password":"from-a-file"}]}})");
    data.close();
    QStringList arguments = to_peer("set_gray_list");
    arguments << "--data-file" << data.fileName() << "--cmd-id" << "id-1" << "--reply-key" << "client.reply.key";
    const ClientRun result = run(arguments);
    EXPECT_EQ(result.exit_code, 0) << result.err.toStdString();
    const QJsonObject reply = result.reply();
    EXPECT_EQ(reply.value("cmd_id"), QJsonValue("id-1"));
    EXPECT_EQ(reply.value("msg_type"), QJsonValue("response"));
    const QJsonObject request = reply.value("data").toObject().value("echo").toObject();
    EXPECT_EQ(QJsonDocument(request).toJson(QJsonDocument::Compact),
              QByteArray(R"({"cmd_id":"id-1","data":{"data":{"gray_list_meters":[{"modem_id":5,"password":"from-a-file"}]}},)"
                         R"("msg_type":"set_gray_list","sender":"client.reply.key"})"));
}

TEST_F(CommandClientTest, skips_replies_to_other_requests)
{
    const ClientRun result = run(to_peer("noisy"));
    EXPECT_EQ(result.exit_code, 0) << result.err.toStdString();
    EXPECT_EQ(result.reply().value("data").toObject().value("right"), QJsonValue(true));
}

TEST_F(CommandClientTest, error_reply_is_printed_with_its_own_exit_status)
{
    const ClientRun result = run(to_peer("fail") << "--cmd-id" << "7");
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.reply().value("data"), QJsonValue("Can't handle this command:fail"));
}

TEST_F(CommandClientTest, gives_up_when_no_reply_comes)
{
    QStringList arguments = to_peer("silent");
    arguments.replace(arguments.indexOf("30"), "2");
    const ClientRun result = run(arguments);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_TRUE(result.out.isEmpty());
    EXPECT_TRUE(result.err.contains("no reply")) << result.err.toStdString();
}

TEST_F(CommandClientTest, says_so_when_no_queue_takes_the_request)
{
    QStringList arguments = to_peer("version");
    arguments.replace(arguments.indexOf(service_key_), service_key_ + ".nobody");
    const ClientRun result = run(arguments);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.err.contains("not routed")) << result.err.toStdString();
}

TEST_F(CommandClientTest, failures_never_show_the_broker_password)
{
    const QString secret = QStringLiteral("Wrong-Secret-42");
    const QString urls[] = {
        QStringLiteral("amqp://%1:%2@127.0.0.1:%3/").arg(broker_.user, secret, broker_.port),
        QStringLiteral("amqp://%1:%2@127.0.0.1:1/").arg(broker_.user, secret),
        QStringLiteral("amqp//%1:%2@127.0.0.1/").arg(broker_.user, secret),
    };
    for (const QString& url : urls) {
        SCOPED_TRACE(url.toStdString());
        const ClientRun result = run(to_peer("version"), url);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_FALSE(result.err.isEmpty());
        EXPECT_FALSE(result.err.contains(secret.toUtf8())) << result.err.toStdString();
        EXPECT_FALSE(result.out.contains(secret.toUtf8()));
    }
}

TEST_F(CommandClientTest, takes_the_broker_from_the_services_settings_or_a_url_file)
{
    QFile settings(dir_.filePath("settings.ini"));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(QStringLiteral("[rabbit_settings]\nconn_path=%1\nexchange_name=%2\nrouting_key=%3\nvhost=%4\n")
                       .arg(broker_.url(), broker_.exchange, service_key_, broker_.vhost)
                       .toUtf8());
    settings.close();
    ClientRun result = run({"--msg-type", "version", "--settings", settings.fileName()}, QString());
    EXPECT_EQ(result.exit_code, 0) << result.err.toStdString();

    QFile url(dir_.filePath("broker.url"));
    ASSERT_TRUE(url.open(QIODevice::WriteOnly));
    url.write(broker_.url().toUtf8() + "\n");
    url.close();
    QStringList arguments = to_peer("version");
    arguments << "--url-file" << url.fileName();
    result = run(arguments, QString());
    EXPECT_EQ(result.exit_code, 0) << result.err.toStdString();
}

TEST_F(CommandClientTest, refuses_unusable_arguments)
{
    const QStringList cases[] = {
        {"--routing-key", "x"},
        {"--msg-type", "version", "--data", "{\"a\":"},
        {"--msg-type", "version", "--data", "[1]"},
        {"--msg-type", "version", "--data", "{}", "--data-file", "x.json"},
        {"--msg-type", "version", "--data-file", "/nonexistent/data.json"},
        {"--msg-type", "version", "--timeout", "0"},
        {"--msg-type", "version", "--reply-key", ""},
        {"--msg-type", "version", "--no-such-option"},
        {"--msg-type", "version", "stray"},
    };
    for (const QStringList& arguments : cases) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const ClientRun result = run(arguments);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_TRUE(result.err.startsWith("command_client: ")) << result.err.toStdString();
    }
    const ClientRun no_url = run({"--msg-type", "version"}, QString());
    EXPECT_EQ(no_url.exit_code, 1);
    EXPECT_TRUE(no_url.err.contains("no broker URL")) << no_url.err.toStdString();
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
