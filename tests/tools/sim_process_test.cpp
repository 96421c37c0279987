// meter_simulator as users start it: a separate process found through the gray list it writes,
// counters on SIGUSR1 and at SIGTERM, the event logs on SIGUSR2, and the exit codes of bad starts.
#include <QDomDocument>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <csignal>

#include "dlms/cosem_data.h"
#include "sim_fixture.h"

using namespace sim_test;

namespace {

constexpr int kWait = 30000;

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        QFile pw(dir_.filePath("passwords"));
        ASSERT_TRUE(pw.open(QIODevice::WriteOnly));
        pw.write("Secret42\n");
    }
    void TearDown() override
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(kWait);
        }
    }
    void start(const QStringList& args)
    {
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(QStringLiteral(METER_SIMULATOR_BINARY), args);
        ASSERT_TRUE(process_.waitForStarted(kWait));
    }
    // Runs the event loop (the output is read by QProcess there) until `text` has been printed.
    bool wait_output(const QByteArray& text)
    {
        return spin_until([&] {
            output_ += process_.readAll();
            return output_.contains(text);
        }, kWait);
    }
    // Ports of the meters, from the gray list the process writes once it listens.
    std::vector<std::pair<uint16_t, uint16_t>> read_gray_list()
    {
        const QString path = dir_.filePath("gray_list.xml");
        std::vector<std::pair<uint16_t, uint16_t>> out;
        spin_until([&] { return QFile::exists(path) && QFile(path).size() > 0; }, kWait);
        QFile f(path);
        QDomDocument doc;
        if (!f.open(QIODevice::ReadOnly) || !doc.setContent(&f))
            return out;
        const QDomNodeList meters = doc.documentElement().elementsByTagName("meter");
        for (int i = 0; i < meters.size(); ++i) {
            const QDomElement m = meters.at(i).toElement();
            out.emplace_back(m.attribute("port").toUShort(), m.attribute("meter_address").toUShort());
        }
        return out;
    }

    QTemporaryDir dir_;
    QProcess process_;
    QByteArray output_;
};

TEST_F(ProcessTest, serves_meters_and_prints_counters_on_signals)
{
    start({"--meters", "2", "--port", "0", "--password-file", dir_.filePath("passwords"), "--gray-list",
           dir_.filePath("gray_list.xml"), "--start-time", "2024-03-01T12:00:00", "--speed", "0", "--event-logs",
           dir_.filePath("event_logs.txt")});
    const auto meters = read_gray_list();
    ASSERT_EQ(meters.size(), 2u) << output_.toStdString();
    SimClient cl(SimClient::settings(meters[1].second, dlms::Authentication::High, "Secret42"));
    ASSERT_EQ(cl.open(meters[1].first), 0);
    auto& number = cl.object<dlms::DataObject>(dlms::cosem_class::Data, "0.0.96.1.0.255");
    ASSERT_EQ(cl.get(number, 2), 0);
    EXPECT_EQ(number.value().text(), "12345679");
    ASSERT_EQ(cl.disconnect(), 0);
    EXPECT_TRUE(wait_output("meter 12345679: GET 1 0.0.96.1.0.255 attr 2")) << output_.toStdString();

    ::kill(static_cast<pid_t>(process_.processId()), SIGUSR1);
    EXPECT_TRUE(wait_output("associations 1, auth failures 0, get 1")) << output_.toStdString();
    EXPECT_EQ(process_.state(), QProcess::Running);

    ::kill(static_cast<pid_t>(process_.processId()), SIGUSR2);
    EXPECT_TRUE(wait_output("event logs of 2 meters written to")) << output_.toStdString();
    QFile events(dir_.filePath("event_logs.txt"));
    ASSERT_TRUE(events.open(QIODevice::ReadOnly));
    EXPECT_TRUE(events.readAll().startsWith("12345678 0 2023-12-")) << "meter, log and capture time first";
    EXPECT_EQ(process_.state(), QProcess::Running);

    process_.terminate();
    ASSERT_TRUE(spin_until([&] { return process_.state() == QProcess::NotRunning; }, kWait));
    output_ += process_.readAll();
    EXPECT_EQ(process_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process_.exitCode(), 0);
    EXPECT_EQ(output_.count("meter 12345678 (port"), 2) << output_.toStdString();
    EXPECT_FALSE(output_.contains("Secret42"));  // passwords stay out of the log
}

TEST_F(ProcessTest, bad_starts_end_with_a_message_and_an_exit_code)
{
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    struct Row {
        QStringList args;
        int code;
        const char* text;
    } rows[] = {
        {{"--meters", "0"}, 2, "--meters"},
        {{"--port", "0", "Secret42"}, 2, "password-file"},
        {{"--password-file", dir_.filePath("missing")}, 2, "password file"},
        {{"--port", QString::number(taken.serverPort())}, 1, "cannot listen"},
    };
    for (const Row& r : rows) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral(METER_SIMULATOR_BINARY), r.args);
        ASSERT_TRUE(p.waitForFinished(kWait)) << r.args.join(' ').toStdString();
        EXPECT_EQ(p.exitCode(), r.code) << r.args.join(' ').toStdString();
        EXPECT_TRUE(p.readAll().contains(r.text)) << r.args.join(' ').toStdString();
    }
}

}  // namespace
