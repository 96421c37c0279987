#include "meter_tasks_xml.h"
#include "task_value_xml.h"

#include <QDomDocument>

namespace {
class TaskDocumentWriter {
public:
    TaskDocumentWriter()
        : doc_(QStringLiteral("meters_tasks"))
    {
    }

    QByteArray write(const std::vector<MeterExchangeTask>& tasks)
    {
        QDomElement root = add(doc_, "meters_tasks");
        for (const MeterExchangeTask& task : tasks)
            write_task(root, task);
        return doc_.toByteArray(1);
    }

private:
    template <typename Parent>
    QDomElement add(Parent& parent, const char* tag)
    {
        QDomElement e = doc_.createElement(QLatin1String(tag));
        parent.appendChild(e);
        return e;
    }

    static void set_value(QDomElement& e, const TypedValue& value)
    {
        typed_value_to_xml(e, value);
    }

    void write_task(QDomElement& root, const MeterExchangeTask& task)
    {
        QDomElement t = add(root, "meter_exchange_task");
        t.setAttribute(QStringLiteral("task_id"), uint(task.task_id));
        t.setAttribute(QStringLiteral("execution_type"), int(task.execution_type));
        t.setAttribute(QStringLiteral("priority"), uint(task.priority));
        if (!task.meter_ids.empty()) {
            QDomElement ids = add(t, "meter_ids");
            for (const std::string& id : task.meter_ids)
                add(ids, "meter").setAttribute(QStringLiteral("meter_id"), QString::fromStdString(id));
        }
        if (!task.meter_scripts.empty()) {
            QDomElement scripts = add(t, "meter_scripts");
            for (const MeterExchangeScript& script : task.meter_scripts)
                write_script(scripts, script);
        }
        if (!task.execution_date_times.empty()) {
            QDomElement times = add(t, "execution_date_times");
            for (const ExecutionTimeDate& when : task.execution_date_times) {
                QDomElement e = add(times, "execution_date_time");
                e.setAttribute(QStringLiteral("time"), when.time.isValid() ? when.time.toString(kTaskTimeFormat)
                                                                           : QString());
                e.setAttribute(QStringLiteral("date"), when.date.isValid() ? when.date.toString(kTaskDateFormat)
                                                                           : QStringLiteral("0"));
            }
        }
    }

    void write_script(QDomElement& scripts, const MeterExchangeScript& script)
    {
        QDomElement s = add(scripts, "meter_exchange_script");
        s.setAttribute(QStringLiteral("service_id"), uint(script.service_id));
        s.setAttribute(QStringLiteral("class_id"), uint(script.class_id));
        s.setAttribute(QStringLiteral("index"), uint(script.index));
        s.setAttribute(QStringLiteral("script_id"), uint(script.script_id));
        s.setAttribute(QStringLiteral("obis"), QString::fromStdString(script.obis));
        if (script.entry_descriptor) {
            const Entry_Descriptor& entry = *script.entry_descriptor;
            QDomElement e = add(s, "entry_descriptor");
            e.setAttribute(QStringLiteral("from_entry"), uint(entry.from_entry));
            e.setAttribute(QStringLiteral("to_entry"), uint(entry.to_entry));
            e.setAttribute(QStringLiteral("from_selected_value"), uint(entry.from_selected_value));
            e.setAttribute(QStringLiteral("to_selected_value"), uint(entry.to_selected_value));
        }
        if (script.range_descriptor) {
            const Range_Descriptor& range = *script.range_descriptor;
            QDomElement r = add(s, "range_descriptor");
            QDomElement from = add(r, "from_value");
            set_value(from, range.from_value);
            QDomElement to = add(r, "to_value");
            set_value(to, range.to_value);
            if (!range.capture_object_definitions.empty()) {
                QDomElement defs = add(r, "capture_object_definitions");
                for (const Capture_Object_Definition& def : range.capture_object_definitions) {
                    QDomElement d = add(defs, "capture_object_definition");
                    d.setAttribute(QStringLiteral("class_id"), uint(def.class_id));
                    d.setAttribute(QStringLiteral("logicaL_name"), QString::fromStdString(def.obis));
                    d.setAttribute(QStringLiteral("attribute_index"), int(def.attribute_index));
                    d.setAttribute(QStringLiteral("data_index"), uint(def.data_index));
                }
            }
        }
        if (script.value) {
            QDomElement v = add(s, "value");
            set_value(v, *script.value);
        }
    }

    QDomDocument doc_;
};
} // namespace

QByteArray meter_tasks_to_xml(const std::vector<MeterExchangeTask>& tasks)
{
    return TaskDocumentWriter().write(tasks);
}
