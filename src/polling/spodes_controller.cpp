#include "spodes_controller.h"

#include "common_functions.h"
#include "polling_metatypes.h"

#include "dlms/error.h"
#include "dlms/object_collection.h"

#include <QDebug>
#include <QTimer>

#include <easylogging++.h>

SPODESController::SPODESController(ExchangeStatusController& controller, QObject* parent)
    : QObject(parent)
    , meters_manager_(controller)
{
    register_polling_metatypes();
    meters_manager_.set_manager_name(QStringLiteral("spodes_manager"));

    connect(&dlms_controller_, &DLMSController::state_changed, &meters_manager_,
            &MetersManager::on_meters_state_changed);
    connect(&dlms_controller_, &DLMSController::object_read, this, &SPODESController::on_object_read);
    connect(&dlms_controller_, &DLMSController::object_set, this, &SPODESController::on_object_set);
    connect(&dlms_controller_, &DLMSController::object_action_done, this, &SPODESController::on_object_action_done);
    connect(&dlms_controller_, &DLMSController::no_meter_answer, &meters_manager_,
            &MetersManager::on_no_meter_exchange);
    connect(&dlms_controller_, &DLMSController::error_request, this, &SPODESController::on_request_error);
    connect(&dlms_controller_, &DLMSController::client_busy, &meters_manager_,
            &MetersManager::on_client_busy_changed);
    connect(this, &SPODESController::request_done, &meters_manager_, &MetersManager::script_done);
    connect(&meters_manager_, &MetersManager::connect_to_meter, &dlms_controller_, &DLMSController::connect_to_meter);
    connect(&meters_manager_, &MetersManager::disconnect_from_meter, &dlms_controller_,
            &DLMSController::reset_connection_from_meter);
    connect(&meters_manager_, &MetersManager::execute_script, this, &SPODESController::execute_script);
    connect(&meters_manager_, &MetersManager::status_execute_task_changed, this,
            &SPODESController::status_execute_task_changed);
    // The manager tells the link which meter it connects; keep it for the scripts that end
    // without reaching the link.
    connect(&meters_manager_, &MetersManager::connect_to_meter, this,
            [this](const DeviceDescription& meter, const MeterAccessPolicy&) { current_meter_ = meter; });
}

void SPODESController::start()
{
    meters_manager_.start();
}

void SPODESController::set_rs485_port(const QString& port)
{
    dlms_controller_.set_rs485_port(port);
}

const std::vector<DeviceDescription>& SPODESController::get_meters() const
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

void SPODESController::add_script_force(const MeterExchangeScript& script)
{
    meters_manager_.add_script_force(script);
}

void SPODESController::set_wait_meter_timeout(uint16_t timeout_sec)
{
    dlms_controller_.set_wait_meter_timeout(timeout_sec);
    // The manager sizes each meter's guard time from the same answer time-out.
    meters_manager_.set_wait_meter_timeout(timeout_sec);
}

void SPODESController::execute_script(const MeterExchangeScript& script)
{
    current_script_ = script;
    CLOG(INFO, "default") << "Executing script. OBIS:" << script.obis << "attribute index:"
                          << static_cast<int>(script.index);

    const QString obis = QString::fromStdString(script.obis);
    dlms::CosemObject* object = dlms_controller_.find_object_by_LN(obis, script.class_id);
    std::unique_ptr<dlms::CosemObject> created;
    if (object) {
        qDebug().noquote() << "OK, object" << obis << "already exsists";
    } else {
        created = dlms::create_object(script.class_id, script.obis);
        object = created.get();
    }
    if (!object) {
        CLOG(WARNING, "default") << "Can't create DLMS object to execute script! OBIS:" << script.obis
                                 << "class_id:" << static_cast<int>(script.class_id)
                                 << "attribute index:" << static_cast<int>(script.index);
        fail_unsent_script();
        return;
    }

    // The link's request slots take ownership of an object its collection does not hold yet.
    switch (script.service_id) {
    case DLMS_COMMAND_GET:
        created.release();
        dlms_controller_.read_object(object, script.index, script.range_descriptor, script.entry_descriptor);
        break;
    case DLMS_COMMAND_SET:
        created.release();
        dlms_controller_.write_object(object, script.index, script.value);
        break;
    case DLMS_COMMAND_METHOD:
        created.release();
        dlms_controller_.do_action_for_object(object, script.index, script.value);
        break;
    default:
        CLOG(WARNING, "default") << "Unknown service id of script, nothing sent. OBIS:" << script.obis
                                 << "service_id:" << static_cast<int>(script.service_id);
        fail_unsent_script();
        break;
    }
}

void SPODESController::fail_unsent_script()
{
    // Nothing went to the meter, so no reply will end this script: end it as failed, from the
    // event loop, so the manager is not re-entered inside its own execute_script emission.
    const MeterExchangeScript script = current_script_;
    QTimer::singleShot(0, this, [this, script] { emit request_done(current_meter_, script, false); });
}

void SPODESController::on_object_read(dlms::CosemObject* obj, const DeviceDescription& meter, int error_code)
{
    if (error_code != 0) {
        on_request_error(obj, meter, error_code);
        return;
    }
    if (current_script_.service_id == 0 || current_script_.service_id == DLMS_COMMAND_GET)
        emit object_data_read_from_meter(obj, meter, current_script_);
    emit request_done(meter, current_script_, true);
}

void SPODESController::on_object_set(dlms::CosemObject* obj, const DeviceDescription& meter, int error_code)
{
    if (error_code == 0) {
        emit object_data_set_to_meter(obj, meter, current_script_);
        emit request_done(meter, current_script_, true);
        return;
    }
    CLOG(WARNING, "default") << "Error on set data to object:" << (obj ? obj->name() : std::string())
                             << "Error:" << dlms::error_message(error_code);
    emit request_done(meter, current_script_, false);
}

void SPODESController::on_object_action_done(dlms::CosemObject* obj, const DeviceDescription& meter, int error_code)
{
    if (error_code == 0) {
        emit object_action_done_to_meter(obj, meter, current_script_, true);
        emit request_done(meter, current_script_, true);
        return;
    }
    CLOG(WARNING, "default") << "Error on set data to object:" << (obj ? obj->name() : std::string())
                             << "Error:" << dlms::error_message(error_code);
    emit request_done(meter, current_script_, false);
}

void SPODESController::on_request_error(dlms::CosemObject* obj, const DeviceDescription& meter, int error_code)
{
    const std::string command = service_id_to_string(current_script_.service_id).toStdString();
    if (obj) {
        CLOG(WARNING, "default") << "Error on exhange with object:" << obj->name() << "attrinbute index:"
                                 << static_cast<int>(current_script_.index) << "command type:"
                                 << (command + ". Error:") << dlms::error_message(error_code);
    } else {
        CLOG(WARNING, "default") << "Error on exhange with object! Object is nullptr! Meter num:" << meter.meter_id
                                 << "OBIS:" << current_script_.obis << "attrinbute index:"
                                 << static_cast<int>(current_script_.index) << "command type:"
                                 << (command + ". Error:") << dlms::error_message(error_code);
    }
    if (current_script_.service_id == DLMS_COMMAND_METHOD)
        emit object_action_done_to_meter(obj, meter, current_script_, false);
    emit request_done(meter, current_script_, false);
}
