#include "task_builder.h"

#include "debug_lines.h"
#include "serial_parameters.h"

#include "standard_task_codes.h"
#include "uspd_helper.h"

#include <QDebug>

#include <easylogging++.h>

#include <algorithm>
#include <functional>
#include <limits>

namespace {
// The HDLC all-station address (four-byte form) for a meter that calls in without an address.
constexpr uint32_t kAllStationAddress = 0x3FFF;
// The rest of the service parses meter numbers as signed 32-bit decimals; a larger number would
// be polled and reported under a different one.
bool fits_meter_number(uint32_t meter_id)
{
    return meter_id <= uint32_t(std::numeric_limits<int32_t>::max());
}

// The gray-list entries to poll, by ascending meter number so that task ids stay the same from
// one build to the next while the list does not change. References into the gray list, not
// copies: a fleet of 50,000 meters would hold a second gray list while its tasks are built.
std::vector<std::reference_wrapper<const GrayListParameters>> pollable_meters(const GrayList& gray_list)
{
    std::vector<std::reference_wrapper<const GrayListParameters>> meters;
    meters.reserve(gray_list.size());
    for (const auto& entry : gray_list) {
        if (fits_meter_number(entry.second.meter_id))
            meters.push_back(std::cref(entry.second));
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
    } else if (meter.inbound) {
        channel.connection_type = static_cast<uint8_t>(ConnectionTypeMeter::TCP_INBOUND);
        channel.parameters = meter.wrapper ? "wrapper" : "hdlc";
        channel.server_wport = meter.server_wport;
        // Without an address of its own the meter is asked on the all-station address.
        if (meter.meter_address == 0)
            channel.physical_address = std::to_string(kAllStationAddress);
    } else if (meter.wrapper) {
        channel.connection_type = static_cast<uint8_t>(ConnectionTypeMeter::TCP_WRAPPER);
        channel.server_wport = meter.server_wport;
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
    MeterSecurity security;
    security.encrypt_type = meter.auth;
    security.password = meter.password;
    security.ciphering = meter.security;
    security.block_cipher_key = meter.block_cipher_key;
    security.authentication_key = meter.authentication_key;
    security.master_key = meter.master_key;
    policy.security_list.push_back(std::move(security));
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

TaskBuilder::StandardSet TaskBuilder::standard_set() const
{
    // The times do not depend on the meter: work them out once.
    StandardSet set;
    set.scripts[0] = configure_profile_month_scripts();
    set.times[0] = get_execution_times(OBIS_STR_PROFILE_MONTH);
    set.scripts[1] = configure_profile_day_scripts();
    set.times[1] = get_execution_times(OBIS_STR_PROFILE_DAY);
    set.scripts[2] = configure_profile_hour_scripts();
    set.times[2] = get_execution_times(OBIS_STR_PROFILE_HOUR);
    set.scripts[3] = configure_event_log_scripts();
    set.times[3] = get_execution_times(OBIS_LOG_EVENT_U);
    set.scripts[4] = configure_clock_script();
    set.times[4] = get_execution_times(OBIS_CLOCK);
    return set;
}

void TaskBuilder::append_meter(const GrayListParameters& gray_meter, uint16_t task_id, const StandardSet& set,
                               std::vector<DeviceDescription>& meters, std::vector<MeterAccessPolicy>& policies,
                               std::vector<MeterExchangeTask>& tasks) const
{
    meters.push_back(device_from(gray_meter));
    policies.push_back(policy_from(gray_meter));
    const SharedList<std::string> meter_ids{std::to_string(gray_meter.meter_id)};
    for (int kind = 0; kind < 5; ++kind) {
        MeterExchangeTask task;
        task.task_id = task_id;
        task.meter_ids = meter_ids;
        task.execution_type = 2;
        task.priority = 0;
        task.meter_scripts = set.scripts[kind];
        task.execution_date_times = set.times[kind];
        tasks.push_back(std::move(task));
    }
}

void TaskBuilder::build_tasks()
{
    std::vector<DeviceDescription> meters;
    std::vector<MeterAccessPolicy> policies;
    std::vector<MeterExchangeTask> tasks;
    const auto gray_meters = pollable_meters(gray_list_.get_gray_list_meters());
    const StandardSet set = standard_set();
    built_.clear();
    free_task_ids_.clear();
    next_task_id_ = 0;
    meters.reserve(gray_meters.size());
    policies.reserve(gray_meters.size());
    tasks.reserve(gray_meters.size() * 5);
    for (const GrayListParameters& gray_meter : gray_meters) {
        const uint16_t task_id = take_task_id();
        append_meter(gray_meter, task_id, set, meters, policies, tasks);
        built_.emplace(gray_meter.meter_id, Built{gray_entry_digest(gray_meter), task_id});
    }
    standard_tasks_in_force_ = true;
    spodes_controller_.set_meters(std::move(meters));
    spodes_controller_.set_meter_policies(std::move(policies));
    spodes_controller_.set_meter_tasks(std::move(tasks));
}

uint16_t TaskBuilder::take_task_id()
{
    // A meter added later takes the id a removed one left, so ids stay dense; no other meter's
    // id moves, and neither do its statuses.
    if (!free_task_ids_.empty()) {
        const uint16_t id = *free_task_ids_.begin();
        free_task_ids_.erase(free_task_ids_.begin());
        return id;
    }
    return static_cast<uint16_t>(next_task_id_++);
}

void TaskBuilder::apply_gray_list_changes()
{
    const GrayList& gray_list = gray_list_.get_gray_list_meters();
    std::vector<std::string> named;
    std::vector<std::pair<std::reference_wrapper<const GrayListParameters>, GrayEntryDigest>> changed;
    for (auto it = built_.begin(); it != built_.end();) {
        const auto now = gray_list.find(it->first);
        if (now != gray_list.end() && fits_meter_number(now->second.meter_id)) {
            ++it;
            continue;
        }
        named.push_back(std::to_string(it->first));
        free_task_ids_.insert(it->second.task_id);
        it = built_.erase(it);
    }
    for (const GrayListParameters& meter : pollable_meters(gray_list)) {
        const GrayEntryDigest digest = gray_entry_digest(meter);
        const auto built = built_.find(meter.meter_id);
        if (built != built_.end() && built->second.digest == digest)
            continue;
        named.push_back(std::to_string(meter.meter_id));
        changed.emplace_back(std::cref(meter), digest);
    }
    if (named.empty())
        return;
    std::vector<DeviceDescription> meters;
    std::vector<MeterAccessPolicy> policies;
    std::vector<MeterExchangeTask> tasks;
    const StandardSet set = changed.empty() ? StandardSet() : standard_set();
    for (const auto& [entry, digest] : changed) {
        const GrayListParameters& meter = entry;
        auto built = built_.find(meter.meter_id);
        if (built == built_.end())
            built = built_.emplace(meter.meter_id, Built{digest, take_task_id()}).first;
        built->second.digest = digest;
        append_meter(meter, built->second.task_id, set, meters, policies, tasks);
    }
    spodes_controller_.replace_meters(named, std::move(meters), std::move(policies), std::move(tasks));
}

void TaskBuilder::load_tasks_from_file()
{
    if (!schedule_file_.load_meter_tasks_from_file()) {
        CLOG(WARNING, "default") << "Can't load meters tasks from file!";
        return;
    }
    standard_tasks_in_force_ = false;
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
    if (standard_tasks_in_force_)
        apply_gray_list_changes();
    else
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
