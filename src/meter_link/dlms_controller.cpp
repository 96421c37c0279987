#include "dlms_controller.h"

#include "debug_lines.h"
#include "inbound_connector.h"
#include "meter_link_metatypes.h"
#include "serial_opto_rs485_dongle_connector.h"
#include "tcp_hdlc_connector.h"
#include "uspd_helper.h"
#include "wrapper_frame_collector.h"

#include "dlms/error.h"

#include <QDebug>
#include <QStringList>

#include <easylogging++.h>

#include <charconv>

namespace {

constexpr uint8_t kClientPublic = 16;
constexpr uint8_t kClientLow = 32;
constexpr uint8_t kClientHigh = 48;
constexpr uint16_t kLogicalDevice = 1;
// Lower HDLC address: 14 bits; 0 is "no station" and never a meter.
constexpr int32_t kMaxPhysicalAddress = 0x3FFF;

// Strict decimal in the signed 32-bit range; HDLC can carry only 1..16383 of it.
bool usable_physical_address(const std::string& text, uint16_t& out)
{
    int32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < 1 || value > kMaxPhysicalAddress)
        return false;
    out = static_cast<uint16_t>(value);
    return true;
}

bool is_high(dlms::Authentication a)
{
    return a == dlms::Authentication::High || a == dlms::Authentication::HighMd5 ||
           a == dlms::Authentication::HighSha1 || a == dlms::Authentication::HighGmac;
}

}  // namespace

DLMSController::DLMSController(QObject* parent) : QObject(parent)
{
    register_meter_link_metatypes();
    answer_timer_.setSingleShot(true);
    connect(&answer_timer_, &QTimer::timeout, this, &DLMSController::on_tmr_wait_meter_answer_timeout);
}

DLMSController::~DLMSController()
{
    answer_timer_.stop();
    send_queue_.clear();
    receive_buffer_.clear();
    release_counters();
    client_.reset();
    if (connector_ != nullptr) {
        connector_->disconnect(this);
        delete connector_;
        connector_ = nullptr;
    }
}

void DLMSController::set_wait_meter_timeout(uint16_t timeout_sec)
{
    answer_timeout_ms_ = (timeout_sec == 0 ? 1u : timeout_sec) * 1000u;
}

dlms::Authentication DLMSController::EncryptTypes_to_DLMS_AUTHENTICATION(EncryptTypes type) const
{
    switch (type) {
    case EncryptTypes::LowPassword:
        return dlms::Authentication::Low;
    case EncryptTypes::HighPassword:
        return dlms::Authentication::High;
    case EncryptTypes::HighGmac:
        return dlms::Authentication::HighGmac;
    }
    return dlms::Authentication::None;
}

dlms::CosemObject* DLMSController::find_object_by_LN(const QString& obis, uint16_t class_id) const
{
    if (!client_)
        return nullptr;
    return client_->objects().find(class_id, obis.toStdString());
}

void DLMSController::connect_to_meter(const DeviceDescription& meter, const MeterAccessPolicy& policy)
{
    // Copies first: the arguments may be our own members, passed back from one of our signals.
    const DeviceDescription new_meter = meter;
    const MeterAccessPolicy new_policy = policy;
    qCDebug(debug_lines).noquote() << "================= Connecting to meter" << QString::fromStdString(new_meter.meter_id)
                       << " =======================";
    drop_connection();
    current_meter_ = new_meter;
    current_policy_ = new_policy;

    // Every attempt that cannot even start ends like a meter that does not answer.
    if (current_meter_.channels.empty()) {
        CLOG(WARNING, "default") << "Can't connect to meter" << current_meter_.meter_id << "No channel";
        give_up_after_timeout();
        return;
    }
    const Channel channel = current_meter_.channels.front();
    if (!usable_physical_address(channel.physical_address, physical_address_)) {
        CLOG(WARNING, "default") << "Can't connect to meter" << current_meter_.meter_id
                                 << "Wrong physical address:" << channel.physical_address;
        give_up_after_timeout();
        return;
    }
    const QString parameters = QString::fromStdString(channel.parameters);
    const QStringList parts = parameters.split(QLatin1Char(':'));
    framing_ = dlms::Framing::Hdlc;
    server_wport_ = channel.server_wport;
    learn_server_address_ = false;
    switch (static_cast<ConnectionTypeMeter>(channel.connection_type)) {
    case ConnectionTypeMeter::TCP_HDLC:
    case ConnectionTypeMeter::TCP_WRAPPER: {
        // "host:port"; the port follows the last colon, so an IPv6 address keeps its own colons.
        const int colon = parameters.lastIndexOf(QLatin1Char(':'));
        const uint16_t port = colon >= 0 ? parameters.mid(colon + 1).toUShort() : 0;
        auto* connector = new TCP_HDLC_Connector(colon >= 0 ? parameters.left(colon) : parameters, port, this);
        if (static_cast<ConnectionTypeMeter>(channel.connection_type) == ConnectionTypeMeter::TCP_WRAPPER) {
            framing_ = dlms::Framing::Wrapper;
            // Nothing longer than the receive size we propose in the AARQ is ever taken in.
            connector->use_framing(std::make_unique<WrapperFrameCollector>(dlms::InitiateRequest().max_pdu));
        }
        create_connector(connector);
        return;
    }
    case ConnectionTypeMeter::TCP_INBOUND: {
        auto* connector = new InboundConnector(current_meter_.meter_id, this);
        learn_server_address_ = physical_address_ == kMaxPhysicalAddress;
        if (channel.parameters == "wrapper") {
            framing_ = dlms::Framing::Wrapper;
            connector->use_framing(std::make_unique<WrapperFrameCollector>(dlms::InitiateRequest().max_pdu));
        }
        create_connector(connector);
        return;
    }
    case ConnectionTypeMeter::RS485: {
        if (parts.size() < 3) {
            CLOG(WARNING, "default") << "Can't connect to meter" << current_meter_.meter_id
                                     << "via RS485. No need parameters. Parameters:" << channel.parameters;
            give_up_after_timeout();
            return;
        }
        const int baud = static_cast<int>(parts.at(0).toUInt());
        const auto stop_bits = static_cast<uint16_t>(parts.at(1).toUInt() & 0xFF);
        const auto parity = static_cast<uint16_t>(parts.at(2).toUInt() & 0xFF);
        create_connector(new SerialOpto_RS485_DongleConnector(serial_device_, baud, parity, stop_bits, this));
        return;
    }
    }
    CLOG(WARNING, "default") << "Can't connect to meter" << current_meter_.meter_id
                             << "Unknown connection type:" << static_cast<unsigned>(channel.connection_type);
    give_up_after_timeout();
}

void DLMSController::create_connector(DeviceConnector* connector)
{
    connector_ = connector;
    connect(connector_, &DeviceConnector::connector_connected, this, &DLMSController::channel_connector_connected);
    connect(connector_, &DeviceConnector::data_from_device_recieved, this, &DLMSController::data_from_meter_ready);
    connect(connector_, &DeviceConnector::error_occured, this, &DLMSController::connector_error_occured);
    // Opened from the event loop, never inside connect_to_meter: a transport that fails at once
    // (a missing serial device) would otherwise report back into the caller's own call, and a
    // long list of such meters would nest one call per meter.
    start_pending_ = true;
    DeviceConnector* started = connector_;
    QTimer::singleShot(0, started, [this, started] {
        if (connector_ != started || !start_pending_)
            return;
        start_pending_ = false;
        started->connect_to_device();
    });
}

void DLMSController::drop_connection()
{
    ++attempt_;
    answer_timer_.stop();
    start_pending_ = false;
    free_session_objects();
    release_counters();
    pending_keys_.reset();
    client_.reset();
    if (connector_ != nullptr) {
        // Its own destructor closes the line; it may be the sender of the signal we are in.
        connector_->disconnect(this);
        connector_->deleteLater();
        connector_ = nullptr;
    }
}

void DLMSController::free_session_objects()
{
    current_object_ = nullptr;
    current_index_ = 0;
    send_queue_.clear();
    request_in_flight_ = false;
    last_frame_.clear();
    answer_polls_ = 0;
    poll_outstanding_ = false;
    receive_buffer_.clear();
    reply_.clear();
    if (client_)
        client_->objects().clear();
}

void DLMSController::channel_connector_connected()
{
    if (current_policy_.security_list.empty()) {
        qCDebug(debug_lines).noquote() << "No security_list in meter policy! Meter id:" << QString::fromStdString(current_meter_.meter_id)
                 << "policy_id:" << static_cast<unsigned>(current_policy_.policy_id);
        give_up_after_timeout();
        return;
    }
    const MeterSecurity& security = current_policy_.security_list.front();
    release_counters();
    dlms::SessionSettings settings;
    settings.authentication = EncryptTypes_to_DLMS_AUTHENTICATION(security.encrypt_type);
    settings.client_address = settings.authentication == dlms::Authentication::Low ? kClientLow
                              : is_high(settings.authentication)                    ? kClientHigh
                                                                                    : kClientPublic;
    settings.server_logical = kLogicalDevice;
    settings.server_physical = physical_address_;
    settings.password.assign(security.password.begin(), security.password.end());
    if (!prepare_security(security, settings)) {
        give_up_after_timeout();
        return;
    }
    settings.framing = framing_;
    settings.server_wport = server_wport_;
    // A meter that called in and is asked on the all-station address may answer from its own.
    settings.learn_server_address = learn_server_address_;
    const dlms::HdlcAddress server = dlms::HdlcAddress::server(kLogicalDevice, physical_address_);
    const int server_address = server.size == 2 ? (server.upper << 7) | server.lower : (server.upper << 14) | server.lower;
    qCDebug(debug_lines).noquote() << "Client address:" << settings.client_address << "Phisycal Meter address:" << physical_address_
             << "Server address:" << server_address;
    client_ = std::make_unique<dlms::ClientSession>(std::move(settings));
    busy_ = true;
    const uint32_t attempt = attempt_;
    emit client_busy(true);
    if (attempt != attempt_)
        return;  // the receiver reset the connection
    InitializeConnection();
}

bool DLMSController::prepare_security(const MeterSecurity& security, dlms::SessionSettings& settings)
{
    const bool ciphered = security.ciphering != CipheringPolicy::None;
    if (!ciphered && settings.authentication != dlms::Authentication::HighGmac)
        return true;
    const QString meter = QString::fromStdString(current_meter_.meter_id);
    if (!security.block_cipher_key.is_set() || !security.authentication_key.is_set()) {
        CLOG(WARNING, "default") << "Meter" << meter.toStdString()
                                 << "needs block_cipher_key and authentication_key in the gray list";
        return false;
    }
    if (system_title_.size() != dlms::kSystemTitleSize || counters_ == nullptr) {
        CLOG(WARNING, "default") << "Meter" << meter.toStdString()
                                 << "is ciphered but no system title or invocation counters are set up";
        return false;
    }
    dlms::SecuritySettings& s = settings.security;
    s.policy = static_cast<dlms::SecurityPolicy>(security.ciphering);
    s.keys.block_cipher_key = security.block_cipher_key;
    s.keys.authentication_key = security.authentication_key;
    s.system_title = system_title_;
    if (!counters_->prepare(current_meter_.meter_id, security.block_cipher_key, s))
        return false;
    counter_key_ = security.block_cipher_key;
    return true;
}

void DLMSController::release_counters()
{
    if (client_ && counters_ != nullptr && counter_key_.is_set())
        counters_->used(current_meter_.meter_id, counter_key_, client_->security().next_counter());
    counter_key_.clear();
}

void DLMSController::InitializeConnection()
{
    qCDebug(debug_lines) << "Initialize Connection...";
    const uint32_t attempt = attempt_;
    set_state(DLMSControllerStates::InitializingConnection);
    if (attempt != attempt_)
        return;  // the receiver reset the connection
    reply_.clear();
    if (client_ && !client_->needs_link_setup()) {
        send_aarq();
        return;
    }
    qCDebug(debug_lines) << "SNRMRequest()";
    const dlms::Bytes snrm = client_ ? client_->snrm_request() : dlms::Bytes();
    if (snrm.empty()) {
        qCDebug(debug_lines).noquote() << "SNRMRequest failed. Error:" << QString::fromStdString(dlms::error_message(dlms::InvalidParameter));
        give_up_after_timeout();
        return;
    }
    connection_step_ = 0;
    send_frames({snrm});
}

void DLMSController::set_state(DLMSControllerStates state)
{
    state_ = state;
    emit state_changed(state);
}

void DLMSController::finish_connection(DLMSControllerStates state)
{
    answer_timer_.stop();
    request_in_flight_ = false;
    send_queue_.clear();
    receive_buffer_.clear();
    reply_.clear();
    set_state(state);
}

void DLMSController::send_frames(dlms::Frames frames)
{
    // Segments of one request go one at a time, each after the meter's answer to the previous one.
    send_queue_.assign(std::make_move_iterator(frames.begin()), std::make_move_iterator(frames.end()));
    request_in_flight_ = true;
    if (!send_queue_.empty())
        send_frame(send_queue_.front());
}

void DLMSController::send_frame(const dlms::Bytes& frame)
{
    last_frame_ = frame;
    answer_polls_ = 0;
    poll_outstanding_ = false;
    put_on_line(frame);
}

bool DLMSController::poll_after_timeout()
{
    if (!request_in_flight_ || !client_ || connector_ == nullptr || !connector_->is_connected() ||
        answer_polls_ >= kAnswerPolls)
        return false;
    dlms::Bytes poll;
    if (client_->poll_after_timeout(poll) != dlms::Ok || poll.empty())
        return false;
    ++answer_polls_;
    poll_outstanding_ = true;
    CLOG(INFO, "default") << "No answer from meter" << current_meter_.meter_id << "within"
                          << answer_timeout_ms_ / 1000 << "s: polling it again, try" << answer_polls_ << "of"
                          << kAnswerPolls;
    // Whatever came of the lost frame is noise now; the answer comes whole again.
    receive_buffer_.clear();
    put_on_line(poll);
    return true;
}

void DLMSController::resend_last_frame()
{
    if (!poll_outstanding_ || last_frame_.empty()) {
        qCDebug(debug_lines).noquote() << "RR from meter asks for a frame again without a poll: ignored";
        return;  // the answer timer keeps running
    }
    poll_outstanding_ = false;
    CLOG(INFO, "default") << "Meter" << current_meter_.meter_id << "did not receive our last frame: sending it again";
    put_on_line(last_frame_);
}

void DLMSController::put_on_line(const dlms::Bytes& frame)
{
    answer_timer_.start(static_cast<int>(answer_timeout_ms_));
    if (connector_ == nullptr) {
        qCDebug(debug_lines).noquote() << "Connector == nullptr!";
        return;
    }
    connector_->send_data(QByteArray(reinterpret_cast<const char*>(frame.data()), static_cast<int>(frame.size())));
}

void DLMSController::give_up_after_timeout()
{
    // Nothing more is expected from the meter; the answer timer turns the attempt into no_meter_answer.
    request_in_flight_ = false;
    send_queue_.clear();
    answer_timer_.start(static_cast<int>(answer_timeout_ms_));
}

void DLMSController::reset_connection_from_meter(const DeviceDescription& meter)
{
    qCDebug(debug_lines).noquote() << "Disconnecting from meter" << meter.meter_id.c_str();
    ++attempt_;
    answer_timer_.stop();
    start_pending_ = false;
    send_queue_.clear();
    request_in_flight_ = false;
    receive_buffer_.clear();
    reply_.clear();
    if (connector_ == nullptr) {
        if (busy_) {
            busy_ = false;
            emit client_busy(false);
        }
        return;
    }
    busy_ = false;
    if (connector_->is_connected()) {
        connector_->disconnect_from_device();
        qCDebug(debug_lines) << "Channel disconnected";
        free_session_objects();
    } else {
        // Cancels a TCP connection still being set up, so that it cannot come back to life.
        connector_->disconnect_from_device();
    }
    // Last: the receiver may start the next meter from inside this signal.
    emit client_busy(false);
}

void DLMSController::on_tmr_wait_meter_answer_timeout()
{
    if (poll_after_timeout())
        return;
    CLOG(INFO, "default") << "Timer wait meter answer timeout!";
    const DeviceDescription meter = current_meter_;
    reset_connection_from_meter(meter);
    emit no_meter_answer(meter);
}

void DLMSController::connector_error_occured(const QString& error_string)
{
    CLOG(INFO, "default") << "Connection error!" << error_string;
    const DeviceDescription meter = current_meter_;
    reset_connection_from_meter(meter);
    emit no_meter_answer(meter);
}
