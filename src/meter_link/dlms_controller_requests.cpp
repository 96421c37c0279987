// Requests on an established association: read (also a profile buffer by range or by entry),
// write and action, and the replies that end them.
#include "dlms_controller.h"

#include "debug_lines.h"
#include "uspd_helper.h"

#include "dlms/cosem_profile_generic.h"
#include "dlms/error.h"

#include <QDebug>

#include <easylogging++.h>

namespace {

constexpr uint8_t kDateTimeType = 25;

QString text(int code)
{
    return QString::fromStdString(dlms::error_message(code));
}

void log_encoding_failure(const char* what, const dlms::CosemObject& object, int code)
{
    qCDebug(debug_lines).noquote() << QString::fromLatin1(what) + QString::fromStdString(object.name()) + " Error: " + text(code);
}

// A bound given as the meter's own 12 bytes is sent as it is, deviation and status included.
bool to_dlms_date_time(const QVariant& value, dlms::DateTime& out)
{
    if (value.userType() == QMetaType::QByteArray) {
        const QByteArray raw = value.toByteArray();
        return dlms::DateTime::from_bytes(dlms::Bytes(raw.begin(), raw.end()), out);
    }
    const QDateTime dt = value.toDateTime();
    if (!dt.isValid())
        return false;
    out = dlms::DateTime::make(dt.date().year(), dt.date().month(), dt.date().day(), dt.time().hour(),
                               dt.time().minute(), dt.time().second());
    return true;
}

}  // namespace

dlms::CosemObject* DLMSController::begin_request(dlms::CosemObject* object, int index)
{
    // The collection owns every object a request was made with; one it holds already under the
    // same class and logical name replaces the new one.
    if (object != nullptr && client_ && !client_->objects().contains(object))
        object = client_->objects().add(std::unique_ptr<dlms::CosemObject>(object));
    else if (object != nullptr && !client_) {
        delete object;  // nobody else owns it, and without a client it cannot be used
        object = nullptr;
    }
    current_object_ = object;
    current_index_ = index;
    pending_keys_.reset();
    return object;
}

void DLMSController::request_not_sent(int error_code)
{
    answer_timer_.stop();
    send_queue_.clear();
    request_in_flight_ = false;
    dlms::CosemObject* object = current_object_;
    const DeviceDescription meter = current_meter_;
    emit error_request(object, meter, error_code);
}

void DLMSController::read_object(dlms::CosemObject* pObject, int attributeIndex,
                                 const std::optional<Range_Descriptor>& range,
                                 const std::optional<Entry_Descriptor>& entry)
{
    dlms::CosemObject* object = begin_request(pObject, attributeIndex);
    if (!client_) {
        request_not_sent(dlms::WrongState);
        return;
    }
    if (object == nullptr || attributeIndex <= 0) {
        request_not_sent(dlms::InvalidParameter);
        return;
    }
    dlms::Frames frames;
    int result = dlms::Ok;
    if (object->class_id() == dlms::cosem_class::ProfileGeneric && range) {
        if (attributeIndex != 2) {
            CLOG(WARNING, "default") << "Need request rows by range but attribute index =" << attributeIndex
                                     << "instead 2";
            request_not_sent(dlms::InvalidParameter);
            return;
        }
        dlms::DateTime from, to;
        if (range->from_value.var_type != kDateTimeType || range->to_value.var_type != kDateTimeType ||
            !to_dlms_date_time(range->from_value.val, from) || !to_dlms_date_time(range->to_value.val, to)) {
            qCDebug(debug_lines) << "Range of rows is not given as two date-times";
            request_not_sent(dlms::InvalidParameter);
            return;
        }
        result = client_->get_request(*object, 2, client_->range_for(*object, from, to), frames);
        if (result != dlms::Ok)
            log_encoding_failure("Failed generate message for read by range DLMS_OBJECT_TYPE_PROFILE_GENERIC object ",
                                 *object, result);
    } else if (object->class_id() == dlms::cosem_class::ProfileGeneric && entry) {
        if (attributeIndex != 2) {
            CLOG(WARNING, "default") << "Need request rows by entry but attribute index =" << attributeIndex
                                     << "instead 2";
            request_not_sent(dlms::InvalidParameter);
            return;
        }
        const auto selector = dlms::EntrySelector::from_count(entry->from_entry, entry->to_entry);
        result = client_->get_request(*object, 2, selector, frames);
        if (result != dlms::Ok)
            log_encoding_failure("Failed generate message for read by entry DLMS_OBJECT_TYPE_PROFILE_GENERIC object ",
                                 *object, result);
    } else {
        result = client_->get_request(*object, attributeIndex, frames);
        if (result != dlms::Ok)
            log_encoding_failure(object->class_id() == dlms::cosem_class::ProfileGeneric
                                     ? "Failed generate message for read object profile generic "
                                     : "Failed generate message for read object ",
                                 *object, result);
    }
    if (result != dlms::Ok) {
        request_not_sent(result);
        return;
    }
    send_frames(std::move(frames));
}

void DLMSController::write_object(dlms::CosemObject* pObject, int attributeIndex, const std::optional<TypedValue>& value)
{
    dlms::CosemObject* object = begin_request(pObject, attributeIndex);
    if (!client_) {
        request_not_sent(dlms::WrongState);
        return;
    }
    if (object == nullptr || attributeIndex <= 0) {
        request_not_sent(dlms::InvalidParameter);
        return;
    }
    dlms::Frames frames;
    const int result =
        value ? client_->set_request(*object, attributeIndex,
                                     USPD_Helper::QVariant_to_DLMSVariant(value->val, value->var_type), frames)
              : client_->set_request(*object, attributeIndex, frames);
    if (result != dlms::Ok) {
        log_encoding_failure("Failed generate message for write object ", *object, result);
        request_not_sent(result);
        return;
    }
    send_frames(std::move(frames));
}

void DLMSController::do_action_for_object(dlms::CosemObject* pObject, int attributeIndex,
                                          const std::optional<TypedValue>& value)
{
    dlms::CosemObject* object = begin_request(pObject, attributeIndex);
    if (!client_) {
        request_not_sent(dlms::WrongState);
        return;
    }
    if (object == nullptr || attributeIndex <= 0) {
        request_not_sent(dlms::InvalidParameter);
        return;
    }
    if (is_key_transfer(*object, attributeIndex)) {
        send_key_transfer(*object, attributeIndex, value);
        return;
    }
    dlms::Frames frames;
    int result = dlms::Ok;
    if (value) {
        const dlms::Value parameter = USPD_Helper::QVariant_to_DLMSVariant(value->val, value->var_type);
        result = client_->action_request(*object, attributeIndex, &parameter, frames);
        if (result != dlms::Ok)
            log_encoding_failure("Failed generate message for action to object: ", *object, result);
    } else {
        result = client_->action_request(*object, attributeIndex, nullptr, frames);
        if (result != dlms::Ok)
            log_encoding_failure("Failed generate message for action to object with empty data: ", *object, result);
    }
    if (result != dlms::Ok) {
        request_not_sent(result);
        return;
    }
    send_frames(std::move(frames));
}

void DLMSController::on_request_reply()
{
    request_in_flight_ = false;
    last_ignored_bytes_ = 0;
    dlms::CosemObject* object = current_object_;
    const DeviceDescription meter = current_meter_;
    const uint8_t command = reply_.command();
    switch (command) {
    case 0:
        qCDebug(debug_lines) << "DLMS_COMMAND_NONE";
        store_read_value();
        return;
    case dlms::apdu::GetResponse:
        qCDebug(debug_lines) << "DLMS_COMMAND_GET_RESPONSE";
        store_read_value();
        return;
    case dlms::apdu::SetResponse:
        reply_.clear();
        emit object_set(object, meter, 0);
        return;
    case dlms::apdu::ActionResponse:
        note_ignored_bytes();
        reply_.clear();
        // The meter took the new keys: everything after this answer goes under them.
        apply_transferred_keys();
        emit object_action_done(object, meter, 0);
        return;
    default:
        qCDebug(debug_lines) << "Unsupported DLMS_COMMAND! Command:" << static_cast<unsigned>(command);
        reply_.clear();
        emit error_request(object, meter, dlms::UnexpectedReply);
        return;
    }
}

void DLMSController::note_ignored_bytes()
{
    const std::size_t ignored = reply_.ignored_bytes();
    last_ignored_bytes_ = ignored;
    if (ignored == 0 || current_object_ == nullptr)
        return;
    const std::string name = std::to_string(current_object_->class_id()) + ":" + current_object_->name();
    const std::string line = "Meter " + current_meter_.meter_id + " object " + name + " index " +
                             std::to_string(current_index_) + ": " + std::to_string(ignored) +
                             " bytes after the value in the answer ignored";
    // Bounded: meters come and go over the years; after a clear each pair is warned about again.
    constexpr std::size_t kMaxWarnedPairs = 65536;
    if (ignored_bytes_warned_.size() >= kMaxWarnedPairs)
        ignored_bytes_warned_.clear();
    if (ignored_bytes_warned_.insert(current_meter_.meter_id + " " + name).second)
        CLOG(WARNING, "default") << line;
    else
        qCDebug(debug_lines).noquote() << QString::fromStdString(line);
}

void DLMSController::store_read_value()
{
    note_ignored_bytes();
    dlms::CosemObject* object = current_object_;
    const DeviceDescription meter = current_meter_;
    const int result = object != nullptr ? client_->update_object(*object, current_index_, reply_) : dlms::WrongState;
    if (result != dlms::Ok && object != nullptr) {
        CLOG(WARNING, "default") << "Parse get value object " << object->name() << " failed. Attr index: "
                                 << current_index_ << " Error: " << text(result);
    }
    reply_.clear();
    emit object_read(object, meter, result);
}
