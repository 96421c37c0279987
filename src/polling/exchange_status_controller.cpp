#include "exchange_status_controller.h"

#include "debug_lines.h"
#include "polling_metatypes.h"
#include "uspd_helper.h"

#include <QDebug>

#include <algorithm>

namespace {
uint32_t meter_key(const std::string& meter_id)
{
    // Numbers that do not convert share key 0; entries stay apart by their meter_id text.
    return USPD_Helper::string_meter_number_to_uint32(meter_id);
}

bool of_pair(const MeterExchangeStatus& entry, const std::string& meter_id, uint16_t task_id)
{
    return entry.task_id == task_id && entry.meter_id == meter_id;
}

// Runs of one pair are stored oldest first and start in queue order, so the run a change
// belongs to is the oldest one that has not started yet; once all have started, the newest.
template <typename Entries>
auto run_in_progress(Entries& entries, const std::string& meter_id, uint16_t task_id)
{
    auto newest = entries.end();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (!of_pair(*it, meter_id, task_id))
            continue;
        if (it->status == Status_execute_task::wait_begin_starting_execute)
            return it;
        newest = it;
    }
    return newest;
}
} // namespace

ExchangeStatusController::ExchangeStatusController(QObject* parent)
    : ExchangeStatusController(system_clock(), parent)
{
}

ExchangeStatusController::ExchangeStatusController(Clock& clock, QObject* parent)
    : QObject(parent), clock_(clock)
{
    register_polling_metatypes();
}

Clock& ExchangeStatusController::clock() const
{
    return clock_;
}

void ExchangeStatusController::create_exchange_status(uint16_t task_id, const std::string& meter_id,
                                                      Status_execute_task status, uint8_t attempts)
{
    MeterExchangeStatus entry;
    entry.task_id = task_id;
    entry.meter_id = meter_id;
    entry.begin_execute_task = clock_.now();
    entry.status = status;
    entry.attempts_connection_to_meter = attempts;
    add_exchange_status(entry);
}

void ExchangeStatusController::add_exchange_status(const MeterExchangeStatus& status)
{
    std::vector<MeterExchangeStatus>& entries = statuses_[meter_key(status.meter_id)];
    entries.push_back(status);
    auto runs = static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const auto& e) {
        return of_pair(e, status.meter_id, status.task_id);
    }));
    // The oldest finished runs go; the one just added stays.
    for (auto it = entries.begin(); runs > max_runs_per_task && it + 1 != entries.end();) {
        if (of_pair(*it, status.meter_id, status.task_id)
            && it->status != Status_execute_task::wait_begin_starting_execute) {
            it = entries.erase(it);
            --runs;
        } else {
            ++it;
        }
    }
}

std::optional<MeterExchangeStatus>
ExchangeStatusController::find_exchange_status_by_meter_id_task_id(const std::string& meter_id, uint16_t task_id) const
{
    const auto node = statuses_.find(meter_key(meter_id));
    if (node == statuses_.end())
        return std::nullopt;
    const auto entry = run_in_progress(node->second, meter_id, task_id);
    if (entry == node->second.end())
        return std::nullopt;
    return *entry;
}

void ExchangeStatusController::change_exchange_status(const MeterExchangeStatus& status)
{
    const auto node = statuses_.find(meter_key(status.meter_id));
    if (node == statuses_.end())
        return;
    const auto entry = run_in_progress(node->second, status.meter_id, status.task_id);
    if (entry == node->second.end())
        return;
    *entry = status;
    qCDebug(debug_lines).noquote() << "change_exchange_status(). status.task_id:" << status.task_id
                       << "status:" << USPD_Helper::Status_execute_task_to_String(status.status);
    emit status_execute_task_changed(status);
}

void ExchangeStatusController::set_exchange_status(const std::string& meter_id, uint16_t task_id,
                                                   Status_execute_task status)
{
    std::optional<MeterExchangeStatus> entry = find_exchange_status_by_meter_id_task_id(meter_id, task_id);
    if (!entry || !entry->begin_execute_task.isValid())
        return;
    entry->status = status;
    entry->end_execute_task = clock_.now();
    change_exchange_status(*entry);
}

const ExchangeStatusController::StatusTable& ExchangeStatusController::get_exchange_statuses() const
{
    return statuses_;
}

void ExchangeStatusController::remove_meter_with_statuses(uint32_t key)
{
    statuses_.erase(key);
}

void ExchangeStatusController::remove_meter_with_statuses(const std::string& meter_number)
{
    remove_meter_with_statuses(meter_key(meter_number));
}

void ExchangeStatusController::remove_exchange_status_from_meter(const std::string& meter_id, uint16_t task_id)
{
    const auto node = statuses_.find(meter_key(meter_id));
    if (node == statuses_.end())
        return;
    auto& entries = node->second;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [task_id](const MeterExchangeStatus& e) { return e.task_id == task_id; }),
                  entries.end());
}
