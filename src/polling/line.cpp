// Serving the meters of one line: connection, scripts, outcome.
#include "line.h"

#include "debug_lines.h"
#include "polling_metatypes.h"
#include "uspd_helper.h"

#include <QDebug>

#include <algorithm>
#include <optional>

#include <easylogging++.h>

namespace {
// Where the scripts of `obis` begin in the task: a profile's buffer is read after its layout and
// its entries in use, so a resumed try starts with them. None for a script the task does not
// have (a follow-up of another object).
std::optional<uint16_t> first_script_of(const MeterExchangeTask& task, const std::string& obis)
{
    const std::size_t count = std::min<std::size_t>(task.meter_scripts.size(), UINT16_MAX);
    for (std::size_t i = 0; i < count; ++i) {
        if (task.meter_scripts[i].obis == obis)
            return static_cast<uint16_t>(i);
    }
    return std::nullopt;
}
} // namespace

Line::Line(std::string key, ExchangeStatusController& store, QObject* parent)
    : QObject(parent), key_(std::move(key)), status_store_(store)
{
    register_polling_metatypes();
}

void Line::set_answer_timeout(uint16_t timeout_sec)
{
    answer_timeout_sec_ = timeout_sec == 0 ? 1 : timeout_sec;
}

void Line::enqueue(MeterQueueEntry entry)
{
    if (head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
    }
    queue_.push_back(std::move(entry));
}

uint64_t Line::front_sequence() const
{
    return waiting() == 0 ? UINT64_MAX : queue_[head_].sequence;
}

void Line::start_next()
{
    if (serving_ || waiting() == 0)
        return;
    serving_ = std::make_unique<Serving>(std::move(queue_[head_]), status_store_.clock());
    ++head_;
    if (head_ == queue_.size()) {
        // Freed, not just emptied: most of thousands of lines wait a round with nothing queued.
        std::vector<MeterQueueEntry>().swap(queue_);
        head_ = 0;
    }
    if (client_busy_) {
        // A connection nobody asked for still holds the link; the meter starts once it is free.
        CLOG(INFO, "default") << "DLMS Client is busy now.";
        serving_->step = Step::WaitingClient;
        return;
    }
    begin_meter();
}

void Line::begin_meter()
{
    serving_->success = true;
    count_connection_attempt();
    serving_->guard.arm(serving_->entry.task->meter_scripts.size(), answer_timeout_sec_);
    serving_->step = Step::WaitingConnection;
    // Copies: the receiver may end this meter, and with it the entry, before it returns.
    const std::shared_ptr<const DeviceDescription> device = serving_->entry.device;
    const std::shared_ptr<const MeterAccessPolicy> policy = serving_->entry.policy;
    if (sink_)
        sink_->connect_to_meter(*device, *policy);
    else
        emit connect_to_meter(*device, *policy);
}

void Line::count_connection_attempt()
{
    const MeterQueueEntry& entry = serving_->entry;
    std::optional<MeterExchangeStatus> status =
        status_store_.find_exchange_status_by_meter_id_task_id(entry.device->meter_id, entry.task->task_id);
    if (!status || !status->begin_execute_task.isValid())
        return;
    if (status->attempts_connection_to_meter < UINT8_MAX)
        ++status->attempts_connection_to_meter;
    status_store_.change_exchange_status(*status);
}

void Line::on_client_busy_changed(bool is_busy)
{
    client_busy_ = is_busy;
    if (!is_busy && step() == Step::WaitingClient)
        begin_meter();
}

void Line::on_meters_state_changed(DLMSControllerStates state)
{
    if (state != DLMSControllerStates::ConnectedToMeter && state != DLMSControllerStates::WrongMeterPassword)
        return;
    if (step() != Step::WaitingConnection) {
        qCDebug(debug_lines).noquote() << "Meter state" << USPD_Helper::DLMSControllerStates_to_str(state)
                           << "ignored: no meter is connecting";
        return;
    }
    if (state == DLMSControllerStates::ConnectedToMeter) {
        start_task_requests();
        return;
    }
    // The link keeps a refused session open; reset it so the client is free for the next meter.
    finish_meter(Status_execute_task::access_denied, true);
}

void Line::start_task_requests()
{
    const MeterExchangeTask& task = *serving_->entry.task;
    // From where the last try broke off to the end, then the scripts before it: each try of a
    // long task gets further than the last, whatever breaks its sessions.
    const std::size_t count = task.meter_scripts.size();
    const std::size_t from = serving_->entry.resume_at < count ? serving_->entry.resume_at : 0;
    std::vector<MeterExchangeScript>& scripts = serving_->scripts;
    scripts.reserve(count);
    const auto split = task.meter_scripts.begin() + static_cast<std::ptrdiff_t>(from);
    scripts.assign(split, task.meter_scripts.end());
    scripts.insert(scripts.end(), task.meter_scripts.begin(), split);
    serving_->script_head = 0;
    if (serving_->scripts.empty()) {
        CLOG(WARNING, "default") << "Task" << task.task_id << "has no scripts. Meter:"
                                 << serving_->entry.device->meter_id;
        finish_meter(status_done_or_partially_completed(), true);
        return;
    }
    run_front_script();
}

void Line::run_front_script()
{
    serving_->step = Step::WaitingScript;
    // A copy: the receiver may add scripts to the queue before it is done with the argument.
    const MeterExchangeScript script = serving_->scripts[serving_->script_head];
    if (sink_)
        sink_->execute_script(script);
    else
        emit execute_script(script);
}

void Line::script_done(const DeviceDescription& meter, const MeterExchangeScript& meter_script, bool is_successful)
{
    qCDebug(debug_lines).noquote() << "script_done(). Meter:" << QString::fromStdString(meter.meter_id)
                       << "OBIS:" << QString::fromStdString(meter_script.obis)
                       << "attr index:" << static_cast<unsigned>(meter_script.index)
                       << "is succsessful:" << (is_successful ? 1 : 0);
    if (step() != Step::WaitingScript) {
        qCDebug(debug_lines) << "script_done() ignored: no script is running";
        return;
    }
    if (!is_successful)
        note_failure_at_head();
    serving_->success = serving_->success && is_successful;
    call_next_script();
}

void Line::call_next_script()
{
    Serving& s = *serving_;
    if (s.script_head < s.scripts.size())
        ++s.script_head;
    if (s.script_head < s.scripts.size()) {
        run_front_script();
        return;
    }
    finish_meter(status_done_or_partially_completed(), true);
}

void Line::note_failure_at_head()
{
    Serving& s = *serving_;
    if (s.step == Step::WaitingScript && s.failed_obis.empty() && s.script_head < s.scripts.size())
        s.failed_obis = s.scripts[s.script_head].obis;
}

void Line::on_no_meter_exchange(const DeviceDescription& lost_meter)
{
    // A WARNING: with routine lines off, this is the line that names a silent meter.
    if (lost_meter.channels.empty())
        CLOG(WARNING, "default") << "No exchange with meter" << lost_meter.meter_id;
    else
        CLOG(WARNING, "default") << "No exchange with meter" << lost_meter.meter_id << "physical address:"
                                 << lost_meter.channels.front().physical_address;
    if (step() != Step::WaitingConnection && step() != Step::WaitingScript) {
        qCDebug(debug_lines) << "No exchange report ignored: no meter is being served";
        return;
    }
    note_failure_at_head();
    // The link has reset the connection already.
    finish_meter(Status_execute_task::no_answer, false);
}

void Line::check_guard()
{
    if (!serving_ || !serving_->guard.expired())
        return;
    CLOG(WARNING, "default") << "Meter" << serving_->entry.device->meter_id << "of task_id"
                             << serving_->entry.task->task_id << "gave no outcome within" << serving_->guard.budget()
                             << "s. Resetting it";
    note_failure_at_head();
    finish_meter(Status_execute_task::no_answer, true);
}

void Line::add_script_force(const MeterExchangeScript& meter_script)
{
    qCDebug(debug_lines).noquote() << "Force adding script: OBIS:" << QString::fromStdString(meter_script.obis)
                       << "attr index:" << static_cast<unsigned>(meter_script.index);
    if (step() != Step::WaitingScript) {
        qCDebug(debug_lines) << "Forced script dropped: no meter is being served";
        return;
    }
    std::vector<MeterExchangeScript>& scripts = serving_->scripts;
    auto after = scripts.end();
    for (auto it = scripts.rbegin(); it != scripts.rend() - static_cast<std::ptrdiff_t>(serving_->script_head); ++it) {
        if (it->obis == meter_script.obis) {
            after = it.base();
            break;
        }
    }
    scripts.insert(after, meter_script);
    serving_->guard.extend_for_script(answer_timeout_sec_);
}

void Line::finish_meter(Status_execute_task status, bool reset_link)
{
    // Signals of the link about this meter that arrive from here on are stale; the scripts' room
    // goes with it.
    MeterQueueEntry entry = std::move(serving_->entry);
    if (status == Status_execute_task::done)
        entry.resume_at = 0;
    else if (const std::optional<uint16_t> at = first_script_of(*entry.task, serving_->failed_obis))
        entry.resume_at = *at;
    serving_.reset();
    // A meter that answered but was not read in full is named here; a silent one was named by
    // "No exchange with meter" or by the guard.
    if (status != Status_execute_task::done && status != Status_execute_task::no_answer)
        CLOG(WARNING, "default") << "Meter" << entry.device->meter_id << "of task_id" << entry.task->task_id
                                 << "ended with status"
                                 << USPD_Helper::Status_execute_task_to_String(status).toStdString();
    if (reset_link) {
        if (sink_)
            sink_->disconnect_from_meter(*entry.device);
        else
            emit disconnect_from_meter(*entry.device);
    }
    status_store_.set_exchange_status(entry.device->meter_id, entry.task->task_id, status);
    if (finished_)
        finished_(this, entry, status);
}

Status_execute_task Line::status_done_or_partially_completed() const
{
    return serving_->success ? Status_execute_task::done : Status_execute_task::partially_completed;
}
