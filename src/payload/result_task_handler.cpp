#include "result_task_handler.h"

#include "debug_lines.h"
#include "dlms/cosem_object.h"
#include "varnok5_from_profile_generic_creator.h"

#include <QDebug>

#include <easylogging++.h>

ResultTaskHandler::ResultTaskHandler(GrayMeterListSettings& gray_list, QObject* parent, const Clock& clock,
                                     const ReadPositionSettings& positions)
    : QObject(parent)
    , gray_list_(gray_list)
    , clock_(clock)
    , creator_factory_(clock, positions)
    , action_factory_(&gray_list_)
{
    for (const DLMS_OBJECT_TYPE type : {dlms::cosem_class::ProfileGeneric, dlms::cosem_class::Data,
                                        dlms::cosem_class::DisconnectControl, dlms::cosem_class::AssociationLn,
                                        dlms::cosem_class::Clock}) {
        const auto creator = creator_factory_.get_creator(type);
        connect(creator.get(), &IVarnok5Creator::make_request_data_force, this,
                &ResultTaskHandler::make_request_data_force, Qt::DirectConnection);
        connect(creator.get(), &IVarnok5Creator::send_varnok5, this, &ResultTaskHandler::send_varnok5,
                Qt::DirectConnection);
    }
}

void ResultTaskHandler::print_object(const dlms::CosemObject* object) const
{
    // Every attribute as text, a whole profile buffer among them: only when debug lines are on.
    if (object == nullptr || !debug_lines_on())
        return;
    const std::vector<std::string> values = object->attribute_texts();
    qCDebug(debug_lines).noquote() << "Read object:" << QString::fromStdString(object->name());
    qCDebug(debug_lines).noquote() << "Values:";
    int index = 1;
    for (const std::string& value : values)
        qCDebug(debug_lines).noquote() << "Attr index" << index++ << "Value:" << QString::fromStdString(value);
}

void ResultTaskHandler::on_object_data_read_from_meter_by_script(const dlms::CosemObject* object,
                                                                 const DeviceDescription& meter,
                                                                 const MeterExchangeScript& script)
{
    qCDebug(debug_lines).noquote() << "=========PRINT meter:" << QString::fromStdString(meter.meter_id);
    print_object(object);
    qCDebug(debug_lines).noquote() << "========= END PRINT:";
    if (object == nullptr)
        return;
    // By the object's own class, not the script's: the object is what the meter answered about.
    const auto creator = creator_factory_.get_creator(object->class_id());
    if (creator && creator->create_varnok5(object, meter, script, false))
        qCDebug(debug_lines) << "Varnok5 done!";
}

void ResultTaskHandler::on_object_data_set_to_meter_by_script(const dlms::CosemObject*, const DeviceDescription&,
                                                              const MeterExchangeScript&)
{
}

void ResultTaskHandler::on_object_action_done_to_meter_by_script(const dlms::CosemObject* object,
                                                                 const DeviceDescription& meter,
                                                                 const MeterExchangeScript& script, bool ok)
{
    if (object == nullptr)
        return;
    const auto handler = action_factory_.get_action_handler(object->class_id());
    if (handler)
        handler->handle_result_action(object, meter, script, ok);
}

void ResultTaskHandler::on_status_execute_task_changed(const MeterExchangeStatus&)
{
}

void ResultTaskHandler::note_task_due(const MeterExchangeTask& task, const QDate& date, const QTime& time)
{
    const QDateTime now = clock_.now();
    QDateTime due(date.isValid() ? date : now.date(), time);
    // A daily alarm of 23:59 taken after midnight was due yesterday.
    if (!date.isValid() && due > now.addSecs(60))
        due = due.addDays(-1);
    auto* profiles = dynamic_cast<Varnok5FromProfileGenericCreator*>(
        creator_factory_.get_creator(dlms::cosem_class::ProfileGeneric).get());
    if (profiles != nullptr)
        profiles->note_task_due(task, due);
}

void ResultTaskHandler::set_time_zone(int seconds)
{
    creator_factory_.set_time_zone(seconds);
}
