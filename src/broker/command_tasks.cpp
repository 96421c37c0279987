// "set_tasks" and "get_tasks".
#include "handlers_commander.h"

#include "command_json.h"
#include "task_json.h"

#include <vector>

void HandlersCommander::set_tasks(const QJsonObject& data)
{
    std::vector<MeterExchangeTask> tasks;
    for (const QJsonValue& task : command_json::nested_array(data, QStringLiteral("meters_tasks")))
        tasks.push_back(task_from_json(task.toObject()));
    // Saving also makes the task builder reload the file, so the tasks are in force before the reply.
    schedule_file_.save_meter_tasks_to_file(tasks);
}

QJsonArray HandlersCommander::tasks_to_json_array() const
{
    QJsonArray tasks;
    for (const MeterExchangeTask& task : schedule_file_.get_meter_exchange_tasks())
        tasks.append(task_to_json(task));
    return tasks;
}
