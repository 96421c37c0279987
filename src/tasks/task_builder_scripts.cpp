#include "standard_task_codes.h"
#include "debug_lines.h"
#include "task_builder.h"

#include <QDebug>

const std::unordered_map<std::string, int16_t> time_shifts_minutes = {
    {OBIS_STR_PROFILE_MONTH, 12},
    {OBIS_STR_PROFILE_DAY, 4},
    {OBIS_STR_PROFILE_HOUR, 5},
    {OBIS_CLOCK, 1},
};

namespace {
constexpr uint8_t kClassProfileGeneric = 7;
constexpr uint8_t kClassClock = 8;
constexpr uint8_t kClassAssociationLN = 15;
constexpr uint8_t kClassDisconnectControl = 70;
constexpr uint8_t kDataTypeOctetString = 9;

MeterExchangeScript make_script(DLMS_COMMAND service, uint8_t class_id, const std::string& obis, uint8_t index)
{
    MeterExchangeScript script;
    script.service_id = service;
    script.class_id = class_id;
    script.obis = obis;
    script.index = index;
    return script;
}

bool is_event_log(const std::string& obis)
{
    static const char* const codes[] = {OBIS_LOG_EVENT_U,   OBIS_LOG_EVENT_I,       OBIS_LOG_EVENT_RELE,
                                        OBIS_LOG_EVENT_PROG, OBIS_LOG_EVENT_EXT,     OBIS_LOG_EVENT_COM,
                                        OBIS_LOG_EVENT_ACCSESS, OBIS_LOG_EVENT_DIAGNOS, OBIS_LOG_EVENT_TG_POW,
                                        OBIS_LOG_EVENT_QUALITY};
    for (const char* code : codes) {
        if (obis == code)
            return true;
    }
    return false;
}

QTime at_minute(int hour, const char* obis)
{
    return QTime(hour, time_shifts_minutes.at(obis), 0);
}

MeterExchangeTask test_task(const std::string& meter_id, uint16_t task_id, int32_t execution_type,
                            std::vector<MeterExchangeScript> scripts, std::vector<ExecutionTimeDate> times)
{
    MeterExchangeTask task;
    task.task_id = task_id;
    task.meter_ids = {meter_id};
    task.execution_type = execution_type;
    task.priority = 0;
    task.meter_scripts = std::move(scripts);
    task.execution_date_times = std::move(times);
    return task;
}
} // namespace

TaskBuilder::Scripts TaskBuilder::configure_profile(const std::string& obis) const
{
    // Column layout and entries in use only: the rows are asked for once the count is known.
    return {make_script(DLMS_COMMAND_GET, kClassProfileGeneric, obis, 3),
            make_script(DLMS_COMMAND_GET, kClassProfileGeneric, obis, 7)};
}

TaskBuilder::Scripts TaskBuilder::configure_clock_script() const
{
    return {make_script(DLMS_COMMAND_GET, kClassClock, OBIS_CLOCK, 2)};
}

TaskBuilder::Scripts TaskBuilder::configure_relay_control(bool enable) const
{
    // Method 1 disconnects, method 2 reconnects.
    return {make_script(DLMS_COMMAND_METHOD, kClassDisconnectControl, OBIS_RELAY_DISCONNECT_CONTROL,
                        enable ? 2 : 1)};
}

TaskBuilder::Scripts TaskBuilder::configure_enable_relay() const
{
    return configure_relay_control(true);
}

TaskBuilder::Scripts TaskBuilder::configure_disable_relay() const
{
    return configure_relay_control(false);
}

TaskBuilder::Scripts TaskBuilder::configure_profile_month_scripts() const
{
    return configure_profile(OBIS_STR_PROFILE_MONTH);
}

TaskBuilder::Scripts TaskBuilder::configure_profile_day_scripts() const
{
    return configure_profile(OBIS_STR_PROFILE_DAY);
}

TaskBuilder::Scripts TaskBuilder::configure_profile_hour_scripts() const
{
    return configure_profile(OBIS_STR_PROFILE_HOUR);
}

TaskBuilder::Scripts TaskBuilder::configure_log_event_U_scripts() const
{
    return configure_profile(OBIS_LOG_EVENT_U);
}

TaskBuilder::Scripts TaskBuilder::configure_log_event_I_scripts() const
{
    return configure_profile(OBIS_LOG_EVENT_I);
}

TaskBuilder::Scripts TaskBuilder::configure_log_event_Rele_scripts() const
{
    return configure_profile(OBIS_LOG_EVENT_RELE);
}

TaskBuilder::Scripts TaskBuilder::configure_log_event_Prog_scripts() const
{
    return configure_profile(OBIS_LOG_EVENT_PROG);
}

TaskBuilder::Scripts TaskBuilder::configure_log_event_Ext_scripts() const
{
    return configure_profile(OBIS_LOG_EVENT_EXT);
}

TaskBuilder::Scripts TaskBuilder::configure_log_event_Com_scripts() const
{
    return configure_profile(OBIS_LOG_EVENT_COM);
}

TaskBuilder::Scripts TaskBuilder::configure_log_event_Access_scripts() const
{
    return configure_profile(OBIS_LOG_EVENT_ACCSESS);
}

TaskBuilder::Scripts TaskBuilder::configure_log_event_Diagnos_scripts() const
{
    return configure_profile(OBIS_LOG_EVENT_DIAGNOS);
}

TaskBuilder::Scripts TaskBuilder::configure_log_event_Tg_pow_scripts() const
{
    return configure_profile(OBIS_LOG_EVENT_TG_POW);
}

TaskBuilder::Scripts TaskBuilder::configure_log_event_Quality_scripts() const
{
    return configure_profile(OBIS_LOG_EVENT_QUALITY);
}

TaskBuilder::Scripts TaskBuilder::configure_event_log_scripts() const
{
    Scripts scripts;
    for (const Scripts& log : {configure_log_event_U_scripts(), configure_log_event_I_scripts(),
                               configure_log_event_Rele_scripts(), configure_log_event_Prog_scripts(),
                               configure_log_event_Ext_scripts(), configure_log_event_Com_scripts(),
                               configure_log_event_Access_scripts(), configure_log_event_Diagnos_scripts(),
                               configure_log_event_Tg_pow_scripts(), configure_log_event_Quality_scripts()})
        scripts.insert(scripts.end(), log.begin(), log.end());
    return scripts;
}

std::vector<ExecutionTimeDate> TaskBuilder::get_execution_times(const std::string& obis, uint16_t) const
{
    std::vector<ExecutionTimeDate> times;
    if (obis == OBIS_STR_PROFILE_MONTH) {
        // The year only dates the list: alarms compare day and month, so these recur every year.
        const int year = clock_.now().date().year();
        for (int month = 1; month <= 12; ++month) {
            times.push_back({at_minute(0, OBIS_STR_PROFILE_MONTH), QDate(year, month, 1)});
            times.push_back({at_minute(0, OBIS_STR_PROFILE_MONTH), QDate(year, month, 10)});
        }
    } else if (obis == OBIS_STR_PROFILE_DAY) {
        times.push_back({at_minute(1, OBIS_STR_PROFILE_DAY), QDate()});
        times.push_back({at_minute(18, OBIS_STR_PROFILE_DAY), QDate()});
    } else if (obis == OBIS_STR_PROFILE_HOUR) {
        for (int hour = 0; hour < 24; ++hour)
            times.push_back({at_minute(hour, OBIS_STR_PROFILE_HOUR), QDate()});
    } else if (is_event_log(obis)) {
        // Every two hours from 02:00 round to midnight.
        for (int step = 1; step <= 12; ++step)
            times.push_back({QTime(0, 0, 0).addSecs(7200 * step), QDate()});
    } else if (obis == OBIS_CLOCK) {
        times.push_back({at_minute(0, OBIS_CLOCK), QDate()});
    } else if (obis == OBIS_STR_METER_NUMBER) {
        times.push_back({clock_.now().time().addSecs(61), QDate()});
    }
    return times;
}

void TaskBuilder::test_enable_relay(std::vector<MeterExchangeTask>& tasks, const std::string& meter_id,
                                    uint16_t task_id) const
{
    tasks.push_back(test_task(meter_id, task_id, 2, configure_enable_relay(),
                              get_execution_times(OBIS_STR_METER_NUMBER)));
    qCDebug(debug_lines).noquote() << "Add test task for enable relay. Meter:" << QString::fromStdString(meter_id)
                       << "task id:" << task_id;
}

void TaskBuilder::test_disable_relay(std::vector<MeterExchangeTask>& tasks, const std::string& meter_id,
                                     uint16_t task_id) const
{
    tasks.push_back(test_task(meter_id, task_id, 2, configure_disable_relay(),
                              get_execution_times(OBIS_STR_METER_NUMBER)));
    qCDebug(debug_lines).noquote() << "Add test task for disable relay. Meter:" << QString::fromStdString(meter_id)
                       << "task id:" << task_id;
}

void TaskBuilder::test_change_high_password(std::vector<MeterExchangeTask>& tasks, const std::string& meter_id,
                                            const std::string& new_password) const
{
    MeterExchangeScript script = make_script(DLMS_COMMAND_METHOD, kClassAssociationLN, OBIS_OTS_HIGH_PASSWORD, 2);
    script.value = TypedValue{kDataTypeOctetString, QByteArray::fromStdString(new_password)};
    tasks.push_back(test_task(meter_id, 0, 1, {script}, get_execution_times(OBIS_STR_METER_NUMBER)));
    qCDebug(debug_lines).noquote() << "Add task for test change high password. Meter:" << QString::fromStdString(meter_id);
}
