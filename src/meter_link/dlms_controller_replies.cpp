// Reply intake and the connection sequence SNRM/UA, AARQ/AARE and high-level authentication.
#include "dlms_controller.h"

#include "debug_lines.h"
#include "uspd_helper.h"

#include "dlms/error.h"

#include <QDebug>

#include <easylogging++.h>

#include <algorithm>

namespace {

constexpr uint16_t kMaxInfoField = 110;

QString text(int code)
{
    return QString::fromStdString(dlms::error_message(code));
}

}  // namespace

void DLMSController::data_from_meter_ready(const QByteArray& data)
{
    if (!request_in_flight_ || !client_) {
        qCDebug(debug_lines).noquote() << "Frame from meter while nothing is expected: dropped";
        return;
    }
    receive_buffer_.insert(receive_buffer_.end(), data.begin(), data.end());
    const int result = client_->receive(receive_buffer_, reply_);
    if (result == dlms::Incomplete) {
        // The answer timer keeps running from the last frame sent, so a meter that only sends
        // noise or frames for somebody else still runs out of time.
        qCDebug(debug_lines).noquote() << "DLMS_ERROR_CODE_FALSE. Waiting missing data...";
        return;
    }
    if (result == dlms::ResendLastFrame) {
        resend_last_frame();
        return;
    }
    answer_timer_.stop();
    if (result != dlms::Ok) {
        on_reply_error(result);
        return;
    }
    if (reply_.is_more_data()) {
        fetch_more_data();
        return;
    }
    qCDebug(debug_lines).noquote() << "OK! No more data";
    receive_buffer_.clear();
    if (!send_queue_.empty())
        send_queue_.pop_front();
    if (!send_queue_.empty()) {
        qCDebug(debug_lines).noquote() << "Send next part of data";
        send_frame(send_queue_.front());
        return;
    }
    if (state_ == DLMSControllerStates::InitializingConnection) {
        switch (connection_step_) {
        case 0:
            on_ua();
            return;
        case 1:
            on_aare();
            return;
        default:
            on_authentication_reply();
            return;
        }
    }
    if (state_ == DLMSControllerStates::ConnectedToMeter) {
        on_request_reply();
        return;
    }
    request_in_flight_ = false;
    qCDebug(debug_lines).noquote() << "Reply in state" << USPD_Helper::DLMSControllerStates_to_str(state_) << "ignored";
}

void DLMSController::fetch_more_data()
{
    // The reply keeps collecting across segments and blocks.
    qCDebug(debug_lines).noquote() << "OK! But Need more data";
    receive_buffer_.clear();
    dlms::Bytes next;
    const int result = client_->next_request(reply_, next);
    if (result == dlms::Ok) {
        send_frame(next);
        return;
    }
    qCDebug(debug_lines).noquote() << "Reciever Ready data failed. Error:" << text(result);
    reply_.clear();
    if (state_ == DLMSControllerStates::ConnectedToMeter)
        request_not_sent(result);
    else
        give_up_after_timeout();
}

void DLMSController::on_reply_error(int result)
{
    receive_buffer_.clear();
    reply_.clear();
    send_queue_.clear();
    qCDebug(debug_lines).noquote() << "Error occured." << text(result) << "Controller state:"
             << USPD_Helper::DLMSControllerStates_to_str(state_);
    if (result == dlms::HardwareFault)
        qCDebug(debug_lines).noquote() << "Error: DLMS_ERROR_CODE_HARDWARE_FAULT";
    else if (result == dlms::UnacceptableFrame)
        qCDebug(debug_lines).noquote() << "Error: DLMS_ERROR_CODE_UNACCEPTABLE_FRAME";
    else if (result == dlms::RejectedFrame)
        qCDebug(debug_lines).noquote() << "Error: DLMS_ERROR_CODE_REJECTED";

    if (state_ == DLMSControllerStates::InitializingConnection) {
        // A refused pass 3 is a wrong password; anything else while connecting is a meter that
        // does not talk to us properly, which the polling engine records as no answer.
        if (connection_step_ == 2 && result == dlms::AuthenticationFailed) {
            CLOG(INFO, "default") << "High Authentication failed. Error:" << text(result);
            finish_connection(DLMSControllerStates::WrongMeterPassword);
            return;
        }
        give_up_after_timeout();
        return;
    }
    if (state_ != DLMSControllerStates::ConnectedToMeter) {
        request_in_flight_ = false;
        return;
    }
    request_in_flight_ = false;
    dlms::CosemObject* object = current_object_;
    const DeviceDescription meter = current_meter_;
    emit error_request(object, meter, result);
}

void DLMSController::on_ua()
{
    int result = client_->parse_ua(reply_);
    if (result != dlms::Ok) {
        qCDebug(debug_lines).noquote() << "Parse UAResponse failed. Error:" << text(result);
        give_up_after_timeout();
        return;
    }
    receive_buffer_.clear();
    reply_.clear();
    // Requests and replies travel in segments of at most 110 bytes; a meter that accepts less
    // than that keeps its own limit, or it could not take our frames.
    dlms::HdlcLink& link = client_->link();
    link.set_max_info_tx(std::min(kMaxInfoField, link.parameters().max_info_tx));
    link.set_max_info_rx(std::min(kMaxInfoField, link.parameters().max_info_rx));
    send_aarq();
}

void DLMSController::send_aarq()
{
    qCDebug(debug_lines) << "AARQRequest()";
    dlms::Frames frames;
    const int result = client_->aarq_request(frames);
    if (result != dlms::Ok) {
        if (result == dlms::LogicalNameReferencingRefused)
            qCDebug(debug_lines).noquote() << "Use Logical Name referencing is wrong. Change it!";
        qCDebug(debug_lines).noquote() << "AARQRequest failed. Error:" << text(result);
        give_up_after_timeout();
        return;
    }
    connection_step_ = 1;
    send_frames(std::move(frames));
}

void DLMSController::on_aare()
{
    int result = client_->parse_aare(reply_);
    if (result != dlms::Ok) {
        if (result == dlms::LogicalNameReferencingRefused)
            qCDebug(debug_lines).noquote() << "Use Logical Name referencing is wrong. Change it!";
        CLOG(INFO, "default") << "Low Authentication failed. Error:" << text(result) << "Error code:" << result;
        finish_connection(DLMSControllerStates::WrongMeterPassword);
        return;
    }
    receive_buffer_.clear();
    reply_.clear();
    if (connector_ != nullptr)
        connector_->set_apdu_limit(client_->pdu_limit());
    if (!client_->hls_required()) {
        CLOG(INFO, "default") << "Connected to meter with LOW PASSWORD!";
        finish_connection(DLMSControllerStates::ConnectedToMeter);
        return;
    }
    qCDebug(debug_lines) << "Authentication()";
    dlms::Frames frames;
    result = client_->hls_pass3_request(frames);
    if (result != dlms::Ok) {
        qCDebug(debug_lines).noquote() << "Authentication failed. Error:" << text(result);
        give_up_after_timeout();
        return;
    }
    connection_step_ = 2;
    send_frames(std::move(frames));
}

void DLMSController::on_authentication_reply()
{
    const dlms::Value& value = reply_.value();
    const bool numeric = value.is_integer() || value.is_float();
    const bool no_data = !reply_.has_value() || value.is_null() || (numeric && value.as_double() == 0.0);
    if (no_data) {
        CLOG(INFO, "default") << "High Authentication failed. WRONG HIGH PASSWORD!";
        finish_connection(DLMSControllerStates::WrongMeterPassword);
        return;
    }
    const int result = client_->parse_hls_pass4(reply_);
    if (result != dlms::Ok) {
        CLOG(INFO, "default") << "High Authentication failed. Error:" << text(result);
        finish_connection(DLMSControllerStates::WrongMeterPassword);
        return;
    }
    CLOG(INFO, "default") << "Connected to meter" << current_meter_.meter_id << "with HIGH PASSWORD!";
    finish_connection(DLMSControllerStates::ConnectedToMeter);
}
