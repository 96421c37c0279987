// Starts the real service binary as separate processes in a scratch working directory.
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>

namespace {
const char kBanner[] = "SPODES_TO_VARNOK5. Version: 1.0.2 Build: 15.03.2024 12:17";

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(QFile::copy(EASYLOG_CONF, dir_.filePath("easylog.conf")));
    }

    std::unique_ptr<QProcess> start_service(const QStringList& arguments = {}, const QString& working_dir = {})
    {
        auto process = std::make_unique<QProcess>();
        process->setWorkingDirectory(working_dir.isEmpty() ? dir_.path() : working_dir);
        process->setArguments(arguments);
        // The single-instance key files live under TMPDIR: keep them away from other work on the machine.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), dir_.path());
        process->setProcessEnvironment(env);
        process->setProgram(SERVICE_BINARY);
        process->start();
        EXPECT_TRUE(process->waitForStarted(10000));
        return process;
    }

    QByteArray log_text() const
    {
        QFile f(dir_.filePath("logs/spodes_to_varnok5.log"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    template <typename Condition>
    static bool wait_until(Condition condition)
    {
        QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()) {
            if (condition())
                return true;
            QThread::msleep(50);
        }
        return false;
    }

    // Waits for the n-th banner in the log file.
    bool wait_for_banner(int count)
    {
        return wait_until([&] { return log_text().count(kBanner) >= count; });
    }

    QTemporaryDir dir_;
};
} // namespace

TEST_F(StartupTest, second_instance_exits_1_and_killed_instance_does_not_block_a_restart)
{
    auto first = start_service();
    ASSERT_TRUE(wait_for_banner(1)) << log_text().constData();

    auto second = start_service();
    ASSERT_TRUE(second->waitForFinished(30000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 1);
    EXPECT_TRUE(second->readAllStandardError().contains("Spodes to varnok5 already running. Exit..."));
    EXPECT_EQ(log_text().count(kBanner), 1) << "the second instance must not log";
    EXPECT_EQ(first->state(), QProcess::Running);

    ::kill(static_cast<pid_t>(first->processId()), SIGKILL);
    ASSERT_TRUE(first->waitForFinished(10000));

    auto third = start_service();
    ASSERT_TRUE(wait_for_banner(2)) << "a new instance must start after SIGKILL";
    EXPECT_EQ(third->state(), QProcess::Running);
    ::kill(static_cast<pid_t>(third->processId()), SIGKILL);
    third->waitForFinished(10000);
}

TEST_F(StartupTest, banner_carries_the_full_version_and_settings_file_is_created)
{
    auto service = start_service();
    ASSERT_TRUE(wait_for_banner(1));
    const QByteArray log = log_text();
    EXPECT_TRUE(log.contains(QByteArray(" INFO ") + kBanner)) << log.constData();
    EXPECT_TRUE(wait_until([&] { return QFile::exists(dir_.filePath("settings.ini")); }));
    ::kill(static_cast<pid_t>(service->processId()), SIGKILL);
    service->waitForFinished(10000);
}

TEST_F(StartupTest, with_workdir_the_service_keeps_every_file_in_that_directory)
{
    QTemporaryDir started_in;
    ASSERT_TRUE(started_in.isValid());
    auto service = start_service({"--workdir", dir_.path()}, started_in.path());
    ASSERT_TRUE(wait_for_banner(1)) << log_text().constData();
    EXPECT_TRUE(wait_until([&] {
        return QFile::exists(dir_.filePath("settings.ini")) && QFile::exists(dir_.filePath("service_state.db"));
    }));
    ::kill(static_cast<pid_t>(service->processId()), SIGTERM);
    ASSERT_TRUE(service->waitForFinished(60000));
    EXPECT_EQ(service->exitCode(), 0);
    EXPECT_TRUE(QDir(started_in.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

// systemctl stop and Ctrl-C: the components are destroyed in order and the process ends by itself.
TEST_F(StartupTest, stop_signals_end_the_service_cleanly)
{
    for (const int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number);
        auto service = start_service();
        ASSERT_TRUE(wait_for_banner(1));
        ASSERT_TRUE(wait_until([&] { return QFile::exists(dir_.filePath("settings.ini")); }));
        ::kill(static_cast<pid_t>(service->processId()), signal_number);
        ASSERT_TRUE(service->waitForFinished(60000)) << log_text().right(3000).constData();
        EXPECT_EQ(service->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(service->exitCode(), 0);
        EXPECT_TRUE(log_text().contains("Stop signal " + QByteArray::number(signal_number) + " received. Stopping"))
            << log_text().right(3000).constData();
        EXPECT_TRUE(log_text().contains(" INFO Stopped")) << log_text().right(3000).constData();
        QFile::remove(dir_.filePath("logs/spodes_to_varnok5.log"));
    }
}

TEST_F(StartupTest, a_database_of_a_newer_version_stops_the_start_with_a_clear_error)
{
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(dir_.filePath("service_state.db").toUtf8().constData(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=7; CREATE TABLE outbox (x);", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    auto service = start_service();
    ASSERT_TRUE(service->waitForFinished(30000)) << log_text().constData();
    EXPECT_EQ(service->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(service->exitCode(), 1);
    EXPECT_TRUE(log_text().contains("was written by a newer version of the service (schema 7, this one knows 1)"))
        << log_text().constData();
    EXPECT_TRUE(log_text().contains("Service not started"));
}
