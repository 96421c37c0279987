// Feeds arbitrary broker message bodies to the command handler, wired to real components that keep
// their files in a temporary directory. Besides crashes it checks that every reply is a well-formed
// envelope and that the reception log's filter leaves no "password" member anywhere.
#include "command_json.h"
#include "handlers_commander.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtGlobal>

#include <easylogging++.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {
// Bounds on what the components accumulate across runs, so every run stays as cheap as the first.
constexpr std::size_t kMaxMeters = 64;

void drop_qt_messages(QtMsgType, const QMessageLogContext&, const QString&) {}

bool has_password_member(const QJsonValue& value)
{
    if (value.isArray()) {
        for (const QJsonValue& element : value.toArray())
            if (has_password_member(element))
                return true;
    }
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            if (it.key() == QLatin1String("password") || has_password_member(it.value()))
                return true;
    }
    return false;
}

void check_reply(const QByteArray& data)
{
    QJsonParseError error{};
    const QJsonObject reply = QJsonDocument::fromJson(data, &error).object();
    if (error.error != QJsonParseError::NoError || reply.size() != 3 || !reply.value("cmd_id").isString())
        std::abort();
    const QString type = reply.value("msg_type").toString();
    if (type == QLatin1String("response") ? !reply.value("data").isObject()
                                            : type != QLatin1String("error") || !reply.value("data").isString())
        std::abort();
}

struct World {
    World()
    {
        std::vector<MeterExchangeTask>& engine_tasks = tasks;
        QObject::connect(&schedule, &ScheduleFileController::meter_tasks_changed, [this, &engine_tasks] {
            // What the task builder and the engine do with a saved task file.
            if (schedule.load_meter_tasks_from_file())
                engine_tasks = schedule.get_meter_exchange_tasks();
            for (const MeterExchangeTask& task : engine_tasks)
                for (const std::string& meter : task.meter_ids)
                    store.create_exchange_status(task.task_id, meter, Status_execute_task::done, 1);
        });
        QObject::connect(&commander, &HandlersCommander::meter_timeout_changed, &settings,
                         &Settings::set_wait_meter_timeout);
        QObject::connect(&commander, &HandlersCommander::send_to_rabbit, [](const QByteArray& data, const QString&) {
            check_reply(data);
        });
    }

    void trim()
    {
        if (gray.get_gray_list_meters().size() > kMaxMeters)
            gray.set_gray_list(GrayList{});
        std::size_t runs = 0;
        for (const auto& entry : store.get_exchange_statuses())
            runs += entry.second.size();
        if (runs > kMaxMeters * 16) {
            std::vector<uint32_t> keys;
            for (const auto& entry : store.get_exchange_statuses())
                keys.push_back(entry.first);
            for (uint32_t key : keys)
                store.remove_meter_with_statuses(key);
        }
        if (tasks.size() > kMaxMeters)
            tasks.clear();
    }

    Settings settings;
    GrayMeterListSettings gray;
    ScheduleFileController schedule;
    ExchangeStatusController store;
    std::vector<MeterExchangeTask> tasks;
    RelayStatusController relay{tasks, store};
    HandlersCommander commander{gray, schedule, relay, store, settings};
};

std::unique_ptr<QTemporaryDir> work_dir;
std::unique_ptr<World> world;
} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    qInstallMessageHandler(drop_qt_messages);
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::ToStandardOutput, "false");
    el::Loggers::reconfigureAllLoggers(el::ConfigurationType::ToFile, "false");
    // Files are rewritten and synced on most commands: keep them in memory when the host allows.
    const QString base = QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
    work_dir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/fuzz_commands-XXXXXX"));
    if (!work_dir->isValid() || !QDir::setCurrent(work_dir->path()))
        std::abort();
    world = std::make_unique<World>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray message(reinterpret_cast<const char*>(data), static_cast<int>(size));
    world->commander.data_from_rabbit_received(message);
    // The handler refuses such text before parsing it; parsing it here would leak in Qt as well.
    if (command_json::find_duplicate_member_name(message) >= 0) {
        world->trim();
        return 0;
    }
    const QJsonDocument document = QJsonDocument::fromJson(message);
    if (!document.isNull()) {
        const QJsonDocument logged = command_json::without_passwords(document);
        if (has_password_member(logged.isObject() ? QJsonValue(logged.object()) : QJsonValue(logged.array())))
            std::abort();
    }
    world->trim();
    return 0;
}
