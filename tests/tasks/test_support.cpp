#include "test_support.h"

#include "log_lines.h"
#include "task_target_lists.h"

#include <QDir>
#include <QFile>

#include <csignal>
#include <sstream>
#include <sys/resource.h>

namespace {
std::string describe_value(const TypedValue& value)
{
    const char* type = value.val.isValid() ? value.val.typeName() : "invalid";
    return std::to_string(value.var_type) + "/" + type + ":" + value.val.toString().toStdString();
}
} // namespace

void WorkingDirTest::SetUp()
{
    ASSERT_TRUE(dir_.isValid());
    previous_ = QDir::currentPath();
    QDir::setCurrent(dir_.path());
    install_log_capture();
    clear_captured_logs();
}

void WorkingDirTest::TearDown()
{
    QDir::setCurrent(previous_);
}

void WorkingDirTest::write_file(const QString& name, const QByteArray& content) const
{
    QFile file(path(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(content), content.size());
}

QByteArray WorkingDirTest::read_file(const QString& name) const
{
    QFile file(path(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList WorkingDirTest::entries() const
{
    return QDir(dir_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

std::vector<std::string> captured_logs()
{
    return captured_log_lines();
}

void clear_captured_logs()
{
    captured_log_lines().clear();
}

void install_log_capture()
{
    install_log_line_capture();
}

FileSizeLimit::FileSizeLimit(long bytes, bool kill)
{
    previous_handler_ = std::signal(SIGXFSZ, kill ? SIG_DFL : SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    previous_soft_ = static_cast<long>(limit.rlim_cur);
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit()
{
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(previous_soft_);
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, previous_handler_);
}

void FakeTaskTarget::set_meters(std::vector<DeviceDescription> m)
{
    calls.push_back("set_meters");
    meters = std::move(m);
}

void FakeTaskTarget::set_meter_policies(std::vector<MeterAccessPolicy> mp)
{
    calls.push_back("set_meter_policies");
    policies = std::move(mp);
}

void FakeTaskTarget::set_meter_tasks(std::vector<MeterExchangeTask> tsks)
{
    calls.push_back("set_meter_tasks");
    tasks = std::move(tsks);
}

void FakeTaskTarget::replace_meters(const std::vector<std::string>& meter_ids, std::vector<DeviceDescription> m,
                                    std::vector<MeterAccessPolicy> mp, std::vector<MeterExchangeTask> tsks)
{
    calls.push_back("replace_meters");
    replaced = meter_ids;
    replace_meters_in(meters, policies, tasks, meter_ids, std::move(m), std::move(mp), std::move(tsks));
}

std::string describe(const std::vector<MeterExchangeTask>& tasks)
{
    std::ostringstream out;
    for (const MeterExchangeTask& task : tasks) {
        out << "task " << task.task_id << " type " << task.execution_type << " priority " << task.priority
            << " meters";
        for (const std::string& id : task.meter_ids)
            out << " [" << id << "]";
        out << "\n";
        for (const MeterExchangeScript& s : task.meter_scripts) {
            out << " script " << s.script_id << " " << int(s.service_id) << " " << int(s.class_id) << " ["
                << s.obis << "] " << int(s.index) << "\n";
            if (s.entry_descriptor)
                out << "  entry " << s.entry_descriptor->from_entry << " " << s.entry_descriptor->to_entry << " "
                    << s.entry_descriptor->from_selected_value << " " << s.entry_descriptor->to_selected_value
                    << "\n";
            if (s.range_descriptor) {
                out << "  range " << describe_value(s.range_descriptor->from_value) << " "
                    << describe_value(s.range_descriptor->to_value) << "\n";
                for (const Capture_Object_Definition& d : s.range_descriptor->capture_object_definitions)
                    out << "   capture " << d.class_id << " [" << d.obis << "] " << int(d.attribute_index) << " "
                        << d.data_index << "\n";
            }
            if (s.value)
                out << "  value " << describe_value(*s.value) << "\n";
        }
        for (const ExecutionTimeDate& t : task.execution_date_times)
            out << " at " << t.time.toString(QStringLiteral("hh:mm:ss.zzz")).toStdString() << " "
                << (t.date.isNull() ? std::string("daily") : t.date.toString(Qt::ISODate).toStdString()) << "\n";
    }
    return out.str();
}
