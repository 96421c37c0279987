#include "meter_tasks_xml.h"

#include "task_value_xml.h"
#include "xml_nesting.h"

#include <QDomDocument>

namespace {
// Missing or not an unsigned decimal reads as 0.
uint32_t read_u32(const QDomElement& e, const char* name)
{
    bool ok = false;
    const uint value = e.attribute(QLatin1String(name)).toUInt(&ok);
    return ok ? value : 0;
}

uint16_t read_u16(const QDomElement& e, const char* name)
{
    return static_cast<uint16_t>(read_u32(e, name) & 0xFFFFu);
}

uint8_t read_u8(const QDomElement& e, const char* name)
{
    return static_cast<uint8_t>(read_u32(e, name) & 0xFFu);
}

std::string read_text(const QDomElement& e, const char* name)
{
    return e.attribute(QLatin1String(name)).toStdString();
}

TypedValue read_value(const QDomElement& e)
{
    return typed_value_from_xml(e);
}

// Applies each element, by tag name alone, to the last task or script read so far.
class TaskElementReader {
public:
    TaskElementReader(std::vector<MeterExchangeTask>& tasks, SkippedTaskElements& skipped)
        : tasks_(tasks)
        , skipped_(skipped)
    {
    }

    void apply(const QDomElement& e)
    {
        const QString tag = e.tagName();
        if (tag == QLatin1String("meter_exchange_task"))
            add_task(e);
        else if (tag == QLatin1String("meter"))
            with_task(e, [&](MeterExchangeTask& t) { t.meter_ids.push_back(read_text(e, "meter_id")); });
        else if (tag == QLatin1String("meter_exchange_script"))
            with_task(e, [&](MeterExchangeTask& t) { t.meter_scripts.push_back(read_script(e)); });
        else if (tag == QLatin1String("execution_date_time"))
            with_task(e, [&](MeterExchangeTask& t) { t.execution_date_times.push_back(read_time(e)); });
        else if (tag == QLatin1String("entry_descriptor"))
            with_script(e, [&](MeterExchangeScript& s) { s.entry_descriptor = read_entry(e); });
        else if (tag == QLatin1String("range_descriptor"))
            with_script(e, [&](MeterExchangeScript& s) { s.range_descriptor = Range_Descriptor{}; });
        else if (tag == QLatin1String("value"))
            with_script(e, [&](MeterExchangeScript& s) { s.value = read_value(e); });
        else if (tag == QLatin1String("from_value"))
            with_range(e, [&](Range_Descriptor& r) { r.from_value = read_value(e); });
        else if (tag == QLatin1String("to_value"))
            with_range(e, [&](Range_Descriptor& r) { r.to_value = read_value(e); });
        else if (tag == QLatin1String("capture_object_definition"))
            with_range(e, [&](Range_Descriptor& r) { r.capture_object_definitions.push_back(read_capture(e)); });
        // Any other element only groups; its children are still walked.
    }

private:
    void add_task(const QDomElement& e)
    {
        MeterExchangeTask task;
        task.task_id = read_u16(e, "task_id");
        task.execution_type = static_cast<int32_t>(read_u32(e, "execution_type"));
        task.priority = read_u16(e, "priority");
        tasks_.push_back(std::move(task));
    }

    static MeterExchangeScript read_script(const QDomElement& e)
    {
        MeterExchangeScript script;
        script.script_id = read_u32(e, "script_id");
        script.service_id = read_u8(e, "service_id");
        script.class_id = read_u8(e, "class_id");
        script.index = read_u8(e, "index");
        script.obis = read_text(e, "obis");
        return script;
    }

    static ExecutionTimeDate read_time(const QDomElement& e)
    {
        ExecutionTimeDate when;
        when.date = QDate::fromString(e.attribute(QStringLiteral("date")), kTaskDateFormat);
        when.time = QTime::fromString(e.attribute(QStringLiteral("time")), kTaskTimeFormat);
        return when;
    }

    static Entry_Descriptor read_entry(const QDomElement& e)
    {
        return Entry_Descriptor{read_u32(e, "from_entry"), read_u32(e, "to_entry"),
                                read_u16(e, "from_selected_value"), read_u16(e, "to_selected_value")};
    }

    static Capture_Object_Definition read_capture(const QDomElement& e)
    {
        return Capture_Object_Definition{read_u16(e, "class_id"), read_text(e, "logicaL_name"),
                                         static_cast<int8_t>(read_u8(e, "attribute_index")),
                                         read_u16(e, "data_index")};
    }

    template <typename F>
    void with_task(const QDomElement& e, F&& f)
    {
        if (tasks_.empty())
            return skip(e);
        f(tasks_.back());
    }

    template <typename F>
    void with_script(const QDomElement& e, F&& f)
    {
        if (tasks_.empty() || tasks_.back().meter_scripts.empty())
            return skip(e);
        f(tasks_.back().meter_scripts.back());
    }

    template <typename F>
    void with_range(const QDomElement& e, F&& f)
    {
        with_script(e, [&](MeterExchangeScript& s) {
            if (!s.range_descriptor)
                return skip(e);
            f(*s.range_descriptor);
        });
    }

    void skip(const QDomElement& e)
    {
        if (skipped_.count++ == 0) {
            skipped_.first_tag = e.tagName();
            skipped_.first_line = e.lineNumber();
        }
    }

    std::vector<MeterExchangeTask>& tasks_;
    SkippedTaskElements& skipped_;
};

// Depth first, each element before its children; iterative, so nesting depth cannot exhaust the stack.
QDomNode next_in_walk(QDomNode node, const QDomNode& root)
{
    if (node.isElement()) {
        const QDomNode child = node.firstChild();
        if (!child.isNull())
            return child;
    }
    while (!node.isNull() && node != root) {
        const QDomNode sibling = node.nextSibling();
        if (!sibling.isNull())
            return sibling;
        node = node.parentNode();
    }
    return QDomNode();
}
} // namespace

bool parse_meter_tasks_xml(const QByteArray& text, std::vector<MeterExchangeTask>& tasks,
                           SkippedTaskElements* skipped)
{
    tasks.clear();
    SkippedTaskElements local_skipped;
    SkippedTaskElements& skips = skipped ? *skipped : local_skipped;
    skips = SkippedTaskElements{};
    QDomDocument doc;
    if (!xml_nesting_is_safe(text) || !doc.setContent(text))
        return false;
    const QDomElement root = doc.documentElement();
    TaskElementReader reader(tasks, skips);
    for (QDomNode node = root.firstChild(); !node.isNull(); node = next_in_walk(node, root)) {
        if (node.isElement())
            reader.apply(node.toElement());
    }
    return true;
}
