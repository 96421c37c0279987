#include "line_link.h"

#include "common_functions.h"
#include "debug_lines.h"
#include "polling_metatypes.h"

#include "dlms/error.h"
#include "dlms/object_collection.h"

#include <QDebug>
#include <QTimer>

#include <easylogging++.h>

LineLink::LineLink(QObject* parent) : QObject(parent)
{
    register_polling_metatypes();
    connect(&dlms_, &DLMSController::object_read, this, &LineLink::on_object_read);
    connect(&dlms_, &DLMSController::object_set, this, &LineLink::on_object_set);
    connect(&dlms_, &DLMSController::object_action_done, this, &LineLink::on_object_action_done);
    connect(&dlms_, &DLMSController::error_request, this, &LineLink::on_request_error);
    // The link's reports go to whichever line is bound; a line holds no connections of its own, so
    // thousands of idle lines cost no more than their queues.
    connect(&dlms_, &DLMSController::state_changed, this, [this](DLMSControllerStates state) {
        if (line_)
            line_->on_meters_state_changed(state);
    });
    connect(&dlms_, &DLMSController::no_meter_answer, this, [this](const DeviceDescription& meter) {
        if (line_)
            line_->on_no_meter_exchange(meter);
    });
    connect(&dlms_, &DLMSController::client_busy, this, [this](bool is_busy) {
        if (line_)
            line_->on_client_busy_changed(is_busy);
    });
}

LineLink::~LineLink()
{
    unbind();
}

void LineLink::bind(Line* line)
{
    unbind();
    line_ = line;
    ++binding_;
    line->set_sink(this);
}

void LineLink::unbind()
{
    if (line_)
        line_->set_sink(nullptr);
    line_ = nullptr;
}

void LineLink::connect_to_meter(const DeviceDescription& meter, const MeterAccessPolicy& policy)
{
    // Remembered for the scripts that end without reaching the link.
    current_meter_ = meter;
    dlms_.connect_to_meter(meter, policy);
}

void LineLink::disconnect_from_meter(const DeviceDescription& meter)
{
    dlms_.reset_connection_from_meter(meter);
}

void LineLink::report_done(const DeviceDescription& meter, const MeterExchangeScript& script, bool is_successful)
{
    const uint64_t binding = binding_;
    emit request_done(meter, script, is_successful);
    if (line_ && binding == binding_)
        line_->script_done(meter, script, is_successful);
}

void LineLink::execute_script(const MeterExchangeScript& script)
{
    current_script_ = script;
    qCDebug(debug_lines).noquote() << "Executing script. OBIS:" << script.obis.c_str() << "attribute index:"
                                   << static_cast<int>(script.index);

    const QString obis = QString::fromStdString(script.obis);
    dlms::CosemObject* object = dlms_.find_object_by_LN(obis, script.class_id);
    std::unique_ptr<dlms::CosemObject> created;
    if (!object) {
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
        dlms_.read_object(object, script.index, script.range_descriptor, script.entry_descriptor);
        break;
    case DLMS_COMMAND_SET:
        created.release();
        dlms_.write_object(object, script.index, script.value);
        break;
    case DLMS_COMMAND_METHOD:
        created.release();
        dlms_.do_action_for_object(object, script.index, script.value);
        break;
    default:
        CLOG(WARNING, "default") << "Unknown service id of script, nothing sent. OBIS:" << script.obis
                                 << "service_id:" << static_cast<int>(script.service_id);
        fail_unsent_script();
        break;
    }
}

void LineLink::fail_unsent_script()
{
    // Nothing went to the meter, so no reply will end this script: end it as failed, from the
    // event loop, so the line is not re-entered inside its own execute_script emission.
    const MeterExchangeScript script = current_script_;
    const uint64_t binding = binding_;
    QTimer::singleShot(0, this, [this, script, binding] {
        if (binding == binding_)
            report_done(current_meter_, script, false);
    });
}

void LineLink::on_object_read(dlms::CosemObject* obj, const DeviceDescription& meter, int error_code)
{
    if (error_code != 0) {
        on_request_error(obj, meter, error_code);
        return;
    }
    if (current_script_.service_id == 0 || current_script_.service_id == DLMS_COMMAND_GET)
        emit object_data_read_from_meter(obj, meter, current_script_);
    report_done(meter, current_script_, true);
}

void LineLink::on_object_set(dlms::CosemObject* obj, const DeviceDescription& meter, int error_code)
{
    if (error_code == 0) {
        emit object_data_set_to_meter(obj, meter, current_script_);
        report_done(meter, current_script_, true);
        return;
    }
    CLOG(WARNING, "default") << "Error on set data to object:" << (obj ? obj->name() : std::string())
                             << "Error:" << dlms::error_message(error_code);
    report_done(meter, current_script_, false);
}

void LineLink::on_object_action_done(dlms::CosemObject* obj, const DeviceDescription& meter, int error_code)
{
    if (error_code == 0) {
        emit object_action_done_to_meter(obj, meter, current_script_, true);
        report_done(meter, current_script_, true);
        return;
    }
    CLOG(WARNING, "default") << "Error on set data to object:" << (obj ? obj->name() : std::string())
                             << "Error:" << dlms::error_message(error_code);
    report_done(meter, current_script_, false);
}

void LineLink::on_request_error(dlms::CosemObject* obj, const DeviceDescription& meter, int error_code)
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
    report_done(meter, current_script_, false);
}
