// amqps: the broker's certificate chain and host name are checked; any failure ends the attempt.
// A socat TLS terminator in front of the test broker stands in for a TLS listener.
#include "free_port.h"
#include "link_fixture.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

namespace {
bool run(const QString& program, const QStringList& args, const QString& dir)
{
    QProcess process;
    process.setWorkingDirectory(dir);
    process.start(program, args);
    const bool ok = process.waitForFinished(60000) && process.exitCode() == 0;
    if (!ok)
        ADD_FAILURE() << program.toStdString() << " " << args.join(' ').toStdString() << ": "
                      << process.readAllStandardError().toStdString();
    return ok;
}

// A CA, and a server certificate it signed for the name "localhost" only.
bool make_certificates(const QString& dir)
{
    const QString openssl = QStringLiteral("openssl");
    const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                         QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    QFile ext(QDir(dir).filePath(QStringLiteral("server.ext")));
    if (!ext.open(QIODevice::WriteOnly) || ext.write("subjectAltName=DNS:localhost\n") < 0)
        return false;
    ext.close();
    for (const char* ca : {"ca", "other_ca"}) {
        if (!run(openssl,
                 QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec
                     + QStringList{QStringLiteral("-keyout"), QStringLiteral("%1.key").arg(ca), QStringLiteral("-out"),
                                   QStringLiteral("%1.pem").arg(ca), QStringLiteral("-days"), QStringLiteral("2"),
                                   QStringLiteral("-subj"), QStringLiteral("/CN=%1 s2v test").arg(ca),
                                   QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                   QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign")},
                 dir))
            return false;
    }
    return run(openssl,
               QStringList{QStringLiteral("req")} + ec
                   + QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                                 QStringLiteral("server.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost")},
               dir)
           && run(openssl,
                  {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                   QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                   QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), QStringLiteral("server.pem"),
                   QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("server.ext")},
                  dir);
}

struct TlsCase {
    const char* name;
    const char* host;
    const char* trusted_ca;
    bool connects;
    const char* refusal;
};
} // namespace

class TlsLinkTest : public LinkTest {
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(make_certificates(dir_.path()));
        port_ = free_port();
        terminator_.setWorkingDirectory(dir_.path());
        terminator_.start(QStringLiteral("socat"),
                          {QStringLiteral("OPENSSL-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork,cert=server.pem,"
                                          "key=server.key,verify=0")
                               .arg(port_),
                           QStringLiteral("TCP:%1:%2").arg(broker_.host).arg(broker_.port)});
        ASSERT_TRUE(terminator_.waitForStarted(10000));
        ASSERT_TRUE(spin_until([&] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port_);
            return probe.waitForConnected(200);
        }, kWaitMs));
    }
    void TearDown() override
    {
        LinkTest::TearDown();
        qunsetenv("SSL_CERT_FILE");
        terminator_.kill();
        terminator_.waitForFinished(10000);
    }

    QTemporaryDir dir_;
    QProcess terminator_;
    quint16 port_ = 0;
};

TEST_F(TlsLinkTest, amqps_connects_only_to_a_broker_whose_certificate_checks_out)
{
    const TlsCase cases[] = {
        {"trusted chain, matching name", "localhost", "ca.pem", true, ""},
        {"chain from an unknown CA", "localhost", "other_ca.pem", false, "SSL peer cert verification failed"},
        {"name not in the certificate", "127.0.0.1", "ca.pem", false, "SSL hostname verification failed"},
    };
    for (const TlsCase& c : cases) {
        SCOPED_TRACE(c.name);
        // OpenSSL's default trust store follows SSL_CERT_FILE, read when each connection is set up.
        qputenv("SSL_CERT_FILE", QDir(dir_.path()).filePath(QString::fromUtf8(c.trusted_ca)).toUtf8());
        const QString url = QStringLiteral("amqps://%1:%2@%3:%4/")
                                .arg(broker_.user, broker_.password, QString::fromUtf8(c.host))
                                .arg(port_);
        const int failures_before = log_.easylog_text().count(QStringLiteral("RabbitController. Connection to"));
        RabbitHandler& link = make_link({}, url);
        if (c.connects) {
            ASSERT_TRUE(connect_and_consume(link));
            peer_publish(key_, "over tls");
            ASSERT_TRUE(received_exactly(1));
            link.send_data("back over tls");
            ASSERT_TRUE(received_exactly(2));
        } else {
            link.connect_to_rabbit();
            ASSERT_TRUE(spin_until([&] {
                return log_.easylog_text().count(QStringLiteral("RabbitController. Connection to")) >= failures_before + 2;
            }, kWaitMs)) << log_.easylog_text().toStdString();
            EXPECT_EQ(seen_.connected, 0);
            EXPECT_TRUE(log_.easylog_text().contains(QString::fromUtf8(c.refusal))) << log_.easylog_text().toStdString();
        }
        link_.reset();
    }
    EXPECT_FALSE(log_.easylog_text().contains(broker_.password));
}
