#include "broker_peer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QThread>

#include <gtest/gtest.h>

namespace {
QString env_or(const char* name, const char* fallback)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? QString::fromUtf8(fallback) : value;
}
} // namespace

BrokerSettings BrokerSettings::from_environment()
{
    BrokerSettings s;
    s.port = env_or("S2V_BROKER_PORT", "5679").toInt();
    s.user = env_or("S2V_BROKER_USER", "s2v_test");
    s.password = env_or("S2V_BROKER_PASSWORD", "s2v_test_password");
    s.vhost = env_or("S2V_BROKER_VHOST", "/api");
    s.exchange = env_or("S2V_BROKER_EXCHANGE", "kestil.api");
    return s;
}

QString BrokerSettings::url() const
{
    return QStringLiteral("amqp://%1:%2@%3:%4/").arg(user, password, host).arg(port);
}

bool spin_until(const std::function<bool()>& done, int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

void spin_for(int ms)
{
    spin_until([] { return false; }, ms);
}

QByteArray run_peer(const QStringList& args, int timeout_ms)
{
    QProcess process;
    process.setProgram(QStringLiteral("/usr/bin/python3"));
    process.setArguments(QStringList{QStringLiteral(AMQP_PEER_SCRIPT)} + args);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start();
    const bool finished = process.waitForStarted(10000) && process.waitForFinished(timeout_ms);
    const QByteArray output = process.readAllStandardOutput();
    EXPECT_TRUE(finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        << "amqp_peer.py " << args.join(' ').toStdString() << " failed: " << process.readAllStandardError().toStdString();
    return output;
}

void peer_publish(const QString& routing_key, const QByteArray& body, int count)
{
    run_peer({QStringLiteral("publish"), routing_key, QString::fromLatin1(body.toHex()), QString::number(count)});
}

QJsonObject peer_queue_info(const QString& queue)
{
    return QJsonDocument::fromJson(run_peer({QStringLiteral("queue-info"), queue}).trimmed()).object();
}

bool rabbitmqctl(const QStringList& args, int timeout_ms)
{
    QProcess process;
    process.setProgram(QStringLiteral("/usr/sbin/rabbitmqctl"));
    process.setArguments(QStringList{QStringLiteral("-q"), QStringLiteral("-n"), env_or("RABBITMQ_NODENAME", "s2v@localhost")}
                         + args);
    process.start();
    const bool ok = process.waitForStarted(10000) && process.waitForFinished(timeout_ms)
                    && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!ok)
        ADD_FAILURE() << "rabbitmqctl " << args.join(' ').toStdString() << ": "
                      << process.readAllStandardError().toStdString();
    return ok;
}

PeerListener::PeerListener(const QStringList& keys)
    : process_(std::make_unique<QProcess>())
{
    process_->setProgram(QStringLiteral("/usr/bin/python3"));
    process_->setArguments(QStringList{QStringLiteral(AMQP_PEER_SCRIPT), QStringLiteral("listen")} + keys);
    process_->start();
    if (process_->waitForStarted(10000))
        spin_until([this] {
            read_output();
            return ready_ || process_->state() == QProcess::NotRunning;
        }, 30000);
    EXPECT_TRUE(ready_) << "listener did not start: " << process_->readAllStandardError().toStdString();
}

PeerListener::~PeerListener()
{
    process_->kill();
    process_->waitForFinished(10000);
}

void PeerListener::read_output()
{
    pending_ += process_->readAllStandardOutput();
    int end;
    while ((end = pending_.indexOf('\n')) >= 0) {
        const QByteArray line = pending_.left(end).trimmed();
        pending_.remove(0, end + 1);
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (doc.isObject())
            messages_.append(doc.object());
        else if (line == "\"READY\"")
            ready_ = true;
    }
}

QList<QJsonObject> PeerListener::messages()
{
    read_output();
    return messages_;
}

bool PeerListener::wait_for(int count, int timeout_ms)
{
    return spin_until([&] { return messages().size() >= count; }, timeout_ms);
}
