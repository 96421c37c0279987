#include "task_builder.h"

#include "debug_lines.h"
#include "serial_parameters.h"

#include "standard_task_codes.h"
#include "uspd_helper.h"

#include <QDebug>

#include <easylogging++.h>

#include <algorithm>
#include <limits>

namespace {
// The rest of the service parses meter numbers as signed 32-bit decimals; a larger number would
// be polled and reported under a different one.
bool fits_meter_number(uint32_t meter_id)
{
    return meter_id <= uint32_t(std::numeric_limits<int32_t>::max());
}

// The gray-list entries to poll, by ascending meter number so that task ids stay the same from
// one build to the next while the list does not change.
std::vector<GrayListParameters> pollable_meters(const GrayList& gray_list)
{
    std::vector<GrayListParameters> meters;
    meters.reserve(gray_list.size());
    for (const auto& entry : gray_list) {
        if (fits_meter_number(entry.second.meter_id))
            meters.push_back(entry.second);
        else
            CLOG(WARNING, "default") << "Meter number out of range, meter skipped:" << entry.second.meter_id;
    }
    std::sort(meters.begin(), meters.end(),
              [](const GrayListParameters& a, const GrayListParameters& b) { return a.meter_id < b.meter_id; });
    return meters;
}

DeviceDescription device_from(const GrayListParameters& meter)
{
    Channel channel;
    channel.connection_type = static_cast<uint8_t>(ConnectionTypeMeter::TCP_HDLC);
    channel.physical_address = meter.meter_address != 0
        ? std::to_string(meter.meter_address)
        : std::to_string(USPD_Helper::calculate_address(meter.meter_id));
    channel.parameters = meter.ip + ":" + std::to_string(meter.port);
    if (meter.serial) {
        channel.connection_type = static_cast<uint8_t>(ConnectionTypeMeter::RS485);
        channel.parameters = serial_channel_parameters(meter);
    }
    DeviceDescription device;
    device.meter_id = std::to_string(meter.meter_id);
    device.channels.push_back(std::move(channel));
    return device;
}

MeterAccessPolicy policy_from(const GrayListParameters& meter)
{
    MeterAccessPolicy policy;
    policy.meter_id = std::to_string(meter.meter_id);
    policy.policy_id = 0;
    policy.security_list.push_back(MeterSecurity{EncryptTypes::HighPassword, meter.password});
    return policy;
}
} // namespace

TaskBuilder::TaskBuilder(GrayMeterListSettings& gray_list, IMeterTaskTarget& spodes_controller,
                         ScheduleFileController& schedule_file, QObject* parent, const Clock& clock)
    : QObject(parent)
    , gray_list_(gray_list)
    , spodes_controller_(spodes_controller)
    , schedule_file_(schedule_file)
    , clock_(clock)
{
}

void TaskBuilder::build_tasks()
{
    std::vector<DeviceDescription> meters;
    std::vector<MeterAccessPolicy> policies;
    std::vector<MeterExchangeTask> tasks;
    const std::vector<GrayListParameters> gray_meters = pollable_meters(gray_list_.get_gray_list_meters());

    // The times do not depend on the meter: work them out once.
    const std::vector<ExecutionTimeDate> month_times = get_execution_times(OBIS_STR_PROFILE_MONTH);
    const std::vector<ExecutionTimeDate> day_times = get_execution_times(OBIS_STR_PROFILE_DAY);
    const std::vector<ExecutionTimeDate> hour_times = get_execution_times(OBIS_STR_PROFILE_HOUR);
    const std::vector<ExecutionTimeDate> event_log_times = get_execution_times(OBIS_LOG_EVENT_U);
    const std::vector<ExecutionTimeDate> clock_times = get_execution_times(OBIS_CLOCK);

    uint16_t task_id = 0;
    for (const GrayListParameters& gray_meter : gray_meters) {
        meters.push_back(device_from(gray_meter));
        policies.push_back(policy_from(gray_meter));
        const auto add_task = [&](Scripts scripts, const std::vector<ExecutionTimeDate>& times) {
            MeterExchangeTask task;
            task.task_id = task_id;
            task.meter_ids = {std::to_string(gray_meter.meter_id)};
            task.execution_type = 2;
            task.priority = 0;
            task.meter_scripts = std::move(scripts);
            task.execution_date_times = times;
            tasks.push_back(std::move(task));
        };
        add_task(configure_profile_month_scripts(), month_times);
        add_task(configure_profile_day_scripts(), day_times);
        add_task(configure_profile_hour_scripts(), hour_times);
        add_task(configure_event_log_scripts(), event_log_times);
        add_task(configure_clock_script(), clock_times);
        ++task_id;
    }
    spodes_controller_.set_meters(std::move(meters));
    spodes_controller_.set_meter_policies(std::move(policies));
    spodes_controller_.set_meter_tasks(std::move(tasks));
}

void TaskBuilder::load_tasks_from_file()
{
    if (!schedule_file_.load_meter_tasks_from_file()) {
        CLOG(WARNING, "default") << "Can't load meters tasks from file!";
        return;
    }
    spodes_controller_.set_meter_tasks(schedule_file_.get_meter_exchange_tasks());
}

void TaskBuilder::load_meters_from_file()
{
    std::vector<DeviceDescription> meters;
    std::vector<MeterAccessPolicy> policies;
    for (const GrayListParameters& gray_meter : pollable_meters(gray_list_.get_gray_list_meters())) {
        meters.push_back(device_from(gray_meter));
        policies.push_back(policy_from(gray_meter));
    }
    spodes_controller_.set_meters(std::move(meters));
    spodes_controller_.set_meter_policies(std::move(policies));
    if (gray_list_.get_gray_list_meters().empty())
        CLOG(WARNING, "default") << "Gray list meters is empty!";
}

void TaskBuilder::on_gray_list_changed()
{
    CLOG(INFO, "default") << "Gray list changed";
    build_tasks();
}

void TaskBuilder::set_period_requests(const std::string& meter_number, const std::string& obis, uint32_t)
{
    std::vector<MeterExchangeTask> tasks = spodes_controller_.get_meters_tasks();
    const auto task = std::find_if(tasks.begin(), tasks.end(), [&](const MeterExchangeTask& t) {
        return std::find(t.meter_ids.begin(), t.meter_ids.end(), meter_number) != t.meter_ids.end();
    });
    if (task == tasks.end()) {
        qCDebug(debug_lines).noquote() << "Can't find meter" << QString::fromStdString(meter_number) << "in tasks";
        return;
    }
    const bool reads_object = std::any_of(task->meter_scripts.begin(), task->meter_scripts.end(),
                                          [&](const MeterExchangeScript& s) { return s.obis == obis; });
    if (!reads_object)
        return;
    task->execution_date_times.clear();
    spodes_controller_.set_meter_tasks(std::move(tasks));
}
