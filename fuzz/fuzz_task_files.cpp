// Feeds arbitrary bytes to both task-configuration file readers. Besides crashes it checks that
// whatever a reader accepts survives the writer: the gray list exactly, the task file once its
// values have taken the file's own form (after one save and load).
#include "gray_list_xml.h"
#include "meter_tasks_xml.h"

#include <QtGlobal>

#include <cstdint>
#include <cstdlib>

namespace {
void drop_qt_messages(QtMsgType, const QMessageLogContext&, const QString&) {}

bool same(const GrayList& a, const GrayList& b)
{
    if (a.size() != b.size())
        return false;
    for (const auto& entry : a) {
        const auto it = b.find(entry.first);
        if (it == b.end())
            return false;
        const GrayListParameters& x = entry.second;
        const GrayListParameters& y = it->second;
        if (x.meter_id != y.meter_id || x.password != y.password || x.meter_address != y.meter_address
            || x.ip != y.ip || x.port != y.port)
            return false;
    }
    return true;
}

void check_gray_list(const QByteArray& text)
{
    GrayList list;
    if (!parse_gray_list_xml(text, list))
        return;
    GrayList again;
    if (!parse_gray_list_xml(gray_list_to_xml(list), again) || !same(list, again))
        std::abort();
}

void check_task_file(const QByteArray& text)
{
    std::vector<MeterExchangeTask> tasks;
    SkippedTaskElements skipped;
    if (!parse_meter_tasks_xml(text, tasks, &skipped))
        return;
    std::vector<MeterExchangeTask> once;
    if (!parse_meter_tasks_xml(meter_tasks_to_xml(tasks), once, &skipped) || skipped.count != 0)
        std::abort();
    const QByteArray saved = meter_tasks_to_xml(once);
    std::vector<MeterExchangeTask> twice;
    if (!parse_meter_tasks_xml(saved, twice, &skipped) || skipped.count != 0 || meter_tasks_to_xml(twice) != saved)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qInstallMessageHandler(drop_qt_messages);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<int>(size));
    check_gray_list(text);
    check_task_file(text);
    return 0;
}
