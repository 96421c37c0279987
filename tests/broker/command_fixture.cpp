/*
 * Drives a command handler in process: a test may first write files into a temporary working
 * directory, then send() builds the components on first use and hands the message straight to the
 * handler. Spies record the signals it emits, and the reply helpers read the body and routing key
 * from them. Each send() clears spies and log lines first, so they show one message's effects,
 * while the components keep their state until TearDown().
 */
#include "command_fixture.h"

#include "log_lines.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

// Uses EXPECT because ASSERT cannot return from a function with a result; bad text fails the test
// and yields an empty object.
QJsonObject json(const char* text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    EXPECT_TRUE(document.isObject()) << text;
    return document.object();
}

void CommandTest::SetUp()
{
    ASSERT_TRUE(dir_.isValid());
    previous_dir_ = QDir::currentPath();
    QDir::setCurrent(dir_.path());
    install_log_line_capture();
    captured_log_lines().clear();
}

// Takes things down in the reverse order of start(), so nothing outlives what it refers to.
void CommandTest::TearDown()
{
    replies_.reset();
    gray_changed_.reset();
    timeout_changed_.reset();
    commander_.reset();
    task_builder_.reset();
    relay_statuses_.reset();
    status_store_.reset();
    schedule_file_.reset();
    gray_list_.reset();
    settings_.reset();
    // Puts Qt's default handler back only after the components are gone, so what they log while
    // being destroyed is still captured.
    qInstallMessageHandler(nullptr);
    QDir::setCurrent(previous_dir_);
}

void CommandTest::write_file(const QString& name, const QByteArray& content) const
{
    QFile file(dir_.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(content), content.size());
}

// A file that cannot be opened reads as empty, the same as an empty one.
QByteArray CommandTest::read_file(const QString& name) const
{
    QFile file(dir_.filePath(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void CommandTest::start()
{
    settings_ = std::make_unique<Settings>();
    gray_list_ = std::make_unique<GrayMeterListSettings>();
    schedule_file_ = std::make_unique<ScheduleFileController>();
    status_store_ = std::make_unique<ExchangeStatusController>(clock_);
    relay_statuses_ = std::make_unique<RelayStatusController>(engine_tasks_, *status_store_);
    task_builder_ = std::make_unique<TaskBuilder>(*gray_list_, engine_, *schedule_file_, nullptr, clock_);
    QObject::connect(schedule_file_.get(), &ScheduleFileController::meter_tasks_changed, task_builder_.get(),
                     &TaskBuilder::load_tasks_from_file);
    commander_ = std::make_unique<HandlersCommander>(*gray_list_, *schedule_file_, *relay_statuses_,
                                                     *status_store_, *settings_);
    QObject::connect(commander_.get(), &HandlersCommander::meter_timeout_changed, settings_.get(),
                     &Settings::set_wait_meter_timeout);
    QObject::connect(commander_.get(), &HandlersCommander::gray_meters_list_changed, task_builder_.get(),
                     &TaskBuilder::on_gray_list_changed);
    // Runs inside the emission of the reply, as a direct connection on one thread does, and so
    // freezes what the earlier signals had already done to the engine and to settings.ini.
    QObject::connect(commander_.get(), &HandlersCommander::send_to_rabbit, commander_.get(), [this] {
        meters_at_reply_ = engine_.meters.size();
        tasks_at_reply_ = engine_.tasks.size();
        settings_file_at_reply_ = read_file(QStringLiteral("settings.ini"));
    });
    replies_ = std::make_unique<QSignalSpy>(commander_.get(), &HandlersCommander::send_to_rabbit);
    gray_changed_ = std::make_unique<QSignalSpy>(commander_.get(), &HandlersCommander::gray_meters_list_changed);
    timeout_changed_ = std::make_unique<QSignalSpy>(commander_.get(), &HandlersCommander::meter_timeout_changed);
    ASSERT_TRUE(replies_->isValid());
    ASSERT_TRUE(gray_changed_->isValid());
    ASSERT_TRUE(timeout_changed_->isValid());
}

void CommandTest::send(const QByteArray& message)
{
    // Files for the components to load must be written before the first send() or start().
    if (!commander_)
        start();
    replies_->clear();
    gray_changed_->clear();
    timeout_changed_->clear();
    captured_log_lines().clear();
    commander_->data_from_rabbit_received(message);
}

// Going through QJsonObject sorts the members and cannot carry a repeated name; tests that need
// exact text use the byte version.
void CommandTest::send(const QJsonObject& message)
{
    send(QJsonDocument(message).toJson(QJsonDocument::Compact));
}

QByteArray CommandTest::reply_bytes(int i) const
{
    // Argument 0 of send_to_rabbit is the body and argument 1 the routing key.
    return replies_->size() > i ? replies_->at(i).at(0).toByteArray() : QByteArray();
}

QString CommandTest::reply_key(int i) const
{
    return replies_->size() > i ? replies_->at(i).at(1).toString() : QString();
}

QJsonObject CommandTest::reply(int i) const
{
    return QJsonDocument::fromJson(reply_bytes(i)).object();
}

QJsonValue CommandTest::reply_data(int i) const
{
    return reply(i).value(QStringLiteral("data"));
}

std::vector<std::string> CommandTest::logs() const
{
    return captured_log_lines();
}
