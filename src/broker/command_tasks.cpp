// "set_tasks" and "get_tasks".
#include "handlers_commander.h"

#include "command_json.h"
#include "task_json.h"

#include <easylogging++.h>

#include <vector>

QJsonObject HandlersCommander::set_tasks(const QJsonObject& data)
{
    std::vector<MeterExchangeTask> tasks;
    QStringList errors;
    for (const QJsonValue& task : command_json::nested_array(data, QStringLiteral("meters_tasks")))
        tasks.push_back(task_from_json(task.toObject(), &errors));
    if (!errors.isEmpty()) {
        // A value that cannot be carried exactly would write something else to a meter: nothing
        // of this list is saved, and the tasks in force stay as they are.
        CLOG(WARNING, "default") << "Tasks refused:" << errors.join(QStringLiteral("; ")).toStdString();
        return QJsonObject{{QStringLiteral("result"), false}, {QStringLiteral("errors"), errors.join(QStringLiteral("; "))}};
    }
    // Saving also makes the task builder reload the file, so the tasks are in force before the reply.
    schedule_file_.save_meter_tasks_to_file(tasks);
    return QJsonObject{{QStringLiteral("result"), true}};
}

QJsonArray HandlersCommander::tasks_to_json_array() const
{
    QJsonArray tasks;
    for (const MeterExchangeTask& task : schedule_file_.get_meter_exchange_tasks())
        tasks.append(task_to_json(task));
    return tasks;
}
