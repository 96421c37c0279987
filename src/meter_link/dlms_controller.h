#pragma once
// The DLMS/COSEM client of the service: one meter at a time over a serial or TCP connector.
// Every connection attempt ends in state_changed(ConnectedToMeter or WrongMeterPassword) or
// no_meter_answer; every request in exactly one of object_read, object_set, object_action_done,
// error_request or no_meter_answer. Outcome signals may be answered by new requests, a reset or a
// new connection from inside the slot; object pointers stay valid until the connection is reset.
#include "device_connector.h"
#include "invocation_counters.h"
#include "key_transfer.h"
#include "records.h"

#include "dlms/client_session.h"

#include <QObject>
#include <QTimer>

#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>

class DLMSController : public QObject {
    Q_OBJECT
public:
    explicit DLMSController(QObject* parent = nullptr);
    ~DLMSController() override;

    // In the current client's object collection; nullptr without a client or such an object.
    dlms::CosemObject* find_object_by_LN(const QString& obis, uint16_t class_id) const;
    void set_rs485_port(const QString& name) { serial_device_ = name; }
    void set_wait_meter_timeout(uint16_t timeout_sec);
    // Ciphered meters: our system title (8 bytes) and the shared counters; without counters such
    // meters are not read.
    void set_ciphering(const dlms::Bytes& system_title, InvocationCounters* counters)
    {
        system_title_ = system_title;
        counters_ = counters;
    }
    dlms::Authentication EncryptTypes_to_DLMS_AUTHENTICATION(EncryptTypes type) const;

    DLMSControllerStates state() const { return state_; }
    uint32_t wait_meter_timeout_ms() const { return answer_timeout_ms_; }
    dlms::ClientSession* client() const { return client_.get(); }  // the session of the current meter
    // Bytes after the value in the last answer taken (0 for a clean one), valid in the outcome slot.
    std::size_t last_ignored_bytes() const { return last_ignored_bytes_; }

public slots:
    void connect_to_meter(const DeviceDescription& meter, const MeterAccessPolicy& policy);
    void reset_connection_from_meter(const DeviceDescription& meter);
    void InitializeConnection();
    // The request slots take ownership of an object that the client's collection does not hold yet.
    void read_object(dlms::CosemObject* pObject, int attributeIndex, const std::optional<Range_Descriptor>& range,
                     const std::optional<Entry_Descriptor>& entry);
    void write_object(dlms::CosemObject* pObject, int attributeIndex, const std::optional<TypedValue>& value);
    void do_action_for_object(dlms::CosemObject* pObject, int attributeIndex, const std::optional<TypedValue>& value);

signals:
    void state_changed(DLMSControllerStates state);
    void object_read(dlms::CosemObject* read_obj, const DeviceDescription& meter, int error_code);
    void object_set(dlms::CosemObject* obj, const DeviceDescription& meter, int error_code);
    void object_action_done(dlms::CosemObject* obj, const DeviceDescription& meter, int error_code);
    void no_meter_answer(const DeviceDescription& meter);
    void client_busy(bool is_busy);
    void error_request(dlms::CosemObject* obj, const DeviceDescription& meter, int error_code);

private slots:
    void channel_connector_connected();
    void data_from_meter_ready(const QByteArray& data);
    void connector_error_occured(const QString& error_string);
    void on_tmr_wait_meter_answer_timeout();

private:
    void create_connector(DeviceConnector* connector);
    void drop_connection();
    void free_session_objects();
    void set_state(DLMSControllerStates state);
    void finish_connection(DLMSControllerStates state);
    void send_frames(dlms::Frames frames);
    void send_frame(const dlms::Bytes& frame);
    void put_on_line(const dlms::Bytes& frame);  // sends and waits for the answer
    bool poll_after_timeout();
    void resend_last_frame();
    void give_up_after_timeout();
    dlms::CosemObject* begin_request(dlms::CosemObject* object, int index);
    void request_not_sent(int error_code);
    void on_reply_error(int result);
    void fetch_more_data();
    void on_ua();
    void send_aarq();
    void on_aare();
    void on_authentication_reply();
    void on_request_reply();
    void store_read_value();
    void note_ignored_bytes();
    bool prepare_security(const MeterSecurity& security, dlms::SessionSettings& settings);
    void release_counters();
    static bool is_key_transfer(const dlms::CosemObject& object, int method);
    void send_key_transfer(dlms::CosemObject& object, int method, const std::optional<TypedValue>& value);
    void apply_transferred_keys();

    dlms::Bytes system_title_;
    InvocationCounters* counters_ = nullptr;
    dlms::SecretKey counter_key_;  // the key whose counters the current session uses, if any
    // Sent in a key transfer whose answer is still to come: in force once the meter confirmed them.
    std::optional<key_transfer::NewKeys> pending_keys_;
    DeviceDescription current_meter_;
    MeterAccessPolicy current_policy_;
    DeviceConnector* connector_ = nullptr;  // child; replaced connectors are deleted later
    std::unique_ptr<dlms::ClientSession> client_;
    dlms::Reply reply_;
    DLMSControllerStates state_ = DLMSControllerStates::DisconnectedFromMeter;
    int connection_step_ = 0;
    dlms::CosemObject* current_object_ = nullptr;
    int current_index_ = 0;
    dlms::Bytes receive_buffer_;
    QTimer answer_timer_;
    uint32_t answer_timeout_ms_ = 3000;
    QString serial_device_;
    bool busy_ = false;
    std::deque<dlms::Bytes> send_queue_;
    bool request_in_flight_ = false;  // frames sent and their answer not yet taken in
    // HDLC recovery of a lost or corrupted frame: after a time-out the meter is polled, up to
    // kAnswerPolls times in a row, and sent our last frame again when its RR asks for it.
    static constexpr int kAnswerPolls = 2;
    dlms::Bytes last_frame_;     // the last request frame sent (never a poll)
    int answer_polls_ = 0;       // polls since the exchange last moved on
    bool poll_outstanding_ = false;
    uint16_t physical_address_ = 0;
    dlms::Framing framing_ = dlms::Framing::Hdlc;  // of the current meter's channel
    uint16_t server_wport_ = dlms::kWrapperServerPort;
    bool learn_server_address_ = false;  // an inbound meter asked on the all-station address
    bool start_pending_ = false;  // the new connector is opened from the event loop
    uint32_t attempt_ = 0;        // changes with every reset, so that a step can tell it was cut short
    // Meter and object pairs whose answers carried bytes after their value, already warned about:
    // a meter firmware does this on every read, and one line per pair says it.
    std::set<std::string> ignored_bytes_warned_;
    std::size_t last_ignored_bytes_ = 0;
};
