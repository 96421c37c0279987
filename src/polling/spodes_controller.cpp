#include "spodes_controller.h"

#include "polling_metatypes.h"

#include <easylogging++.h>


SPODESController::SPODESController(ExchangeStatusController& controller, QObject* parent)
    : QObject(parent)
    , meters_manager_(controller)
{
    register_polling_metatypes();
    meters_manager_.set_manager_name(QStringLiteral("spodes_manager"));
    connect(&meters_manager_, &MetersManager::status_execute_task_changed, this,
            &SPODESController::status_execute_task_changed);
    connect(&meters_manager_, &MetersManager::line_engaged, this, &SPODESController::on_line_engaged);
    connect(&meters_manager_, &MetersManager::line_released, this, &SPODESController::on_line_released);
    free_links_.push_back(make_link());
}

SPODESController::~SPODESController()
{
    meters_manager_.disconnect(this);
    for (auto& link : links_)
        link->unbind();
}

LineLink* SPODESController::make_link()
{
    links_.push_back(std::make_unique<LineLink>());
    LineLink* link = links_.back().get();
    link->dlms().set_rs485_port(serial_device_);
    link->dlms().set_wait_meter_timeout(answer_timeout_sec_);
    link->dlms().set_ciphering(system_title_, counters_);
    // The outcome goes out with the line it belongs to, so that follow-up scripts find their meter.
    auto reporting = [this, link](auto&& emit_outward) {
        Line* previous = reporting_line_;
        reporting_line_ = link->line();
        emit_outward();
        reporting_line_ = previous;
    };
    connect(link, &LineLink::object_data_read_from_meter, this,
            [this, reporting](dlms::CosemObject* obj, const DeviceDescription& meter, const MeterExchangeScript& s) {
                reporting([&] { emit object_data_read_from_meter(obj, meter, s); });
            });
    connect(link, &LineLink::object_data_set_to_meter, this,
            [this, reporting](dlms::CosemObject* obj, const DeviceDescription& meter, const MeterExchangeScript& s) {
                reporting([&] { emit object_data_set_to_meter(obj, meter, s); });
            });
    connect(link, &LineLink::object_action_done_to_meter, this,
            [this, reporting](dlms::CosemObject* obj, const DeviceDescription& meter, const MeterExchangeScript& s,
                              bool ok) { reporting([&] { emit object_action_done_to_meter(obj, meter, s, ok); }); });
    // Before the line hears of it: the outward report of a script comes ahead of the next script.
    connect(link, &LineLink::request_done, this, &SPODESController::request_done);
    return link;
}

void SPODESController::on_line_engaged(Line* line)
{
    if (free_links_.empty())
        free_links_.push_back(make_link());
    LineLink* link = free_links_.back();
    free_links_.pop_back();
    link->bind(line);
    link_of_[line] = link;
}

void SPODESController::on_line_released(Line* line)
{
    // Looked up, not searched for: a line is released once per meter, among hundreds of links.
    const auto it = link_of_.find(line);
    if (it == link_of_.end())
        return;
    LineLink* link = it->second;
    link_of_.erase(it);
    if (link->line() != line)
        return;
    link->unbind();
    free_links_.push_back(link);
}

void SPODESController::start()
{
    meters_manager_.start();
}

void SPODESController::set_rs485_port(const QString& port)
{
    serial_device_ = port;
    for (auto& link : links_)
        link->dlms().set_rs485_port(port);
}

void SPODESController::set_ciphering(const dlms::Bytes& system_title, InvocationCounters* counters)
{
    system_title_ = system_title;
    counters_ = counters;
    for (auto& link : links_)
        link->dlms().set_ciphering(system_title, counters);
}

void SPODESController::set_max_sessions(int sessions)
{
    meters_manager_.set_max_sessions(sessions);
}

std::vector<DeviceDescription> SPODESController::get_meters() const
{
    return meters_manager_.get_meters();
}

const std::vector<MeterExchangeTask>& SPODESController::get_meters_tasks() const
{
    return meters_manager_.get_meters_tasks();
}

std::vector<MeterExchangeStatus> SPODESController::get_relay_statuses() const
{
    return meters_manager_.get_relay_statuses();
}

void SPODESController::set_meters(std::vector<DeviceDescription> m)
{
    meters_manager_.set_meters(std::move(m));
}

void SPODESController::set_meter_policies(std::vector<MeterAccessPolicy> mp)
{
    meters_manager_.set_meter_policies(std::move(mp));
}

void SPODESController::set_meter_tasks(std::vector<MeterExchangeTask> tsks)
{
    meters_manager_.set_meter_tasks(std::move(tsks));
}

void SPODESController::replace_meters(const std::vector<std::string>& meter_ids,
                                     std::vector<DeviceDescription> meters, std::vector<MeterAccessPolicy> policies,
                                     std::vector<MeterExchangeTask> tasks)
{
    meters_manager_.replace_meters(meter_ids, std::move(meters), std::move(policies), std::move(tasks));
}

void SPODESController::add_script_force(const MeterExchangeScript& script)
{
    if (reporting_line_ != nullptr) {
        reporting_line_->add_script_force(script);
        return;
    }
    meters_manager_.add_script_force(script);
}

void SPODESController::set_wait_meter_timeout(uint16_t timeout_sec)
{
    answer_timeout_sec_ = timeout_sec;
    for (auto& link : links_)
        link->dlms().set_wait_meter_timeout(timeout_sec);
    // The lines size each meter's guard time from the same answer time-out.
    meters_manager_.set_wait_meter_timeout(timeout_sec);
}
