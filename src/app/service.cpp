#include "service.h"

#include "dlms/cosem_object.h"
#include "enums.h"
#include "free_heap.h"
#include "key_transfer.h"
#include "outbox_settings.h"
#include "rabbit_handler.h"
#include "service_status_json.h"
#include "read_position_settings.h"
#include "retry_settings.h"
#include "runtime_settings.h"
#include "service_metrics.h"
#include "session_limit.h"

#include <QJsonArray>
#include <QJsonObject>

#include <easylogging++.h>

#include <set>

namespace {
// How long changes of the database may wait for their commit: see GroupCommit.
constexpr int kCommitIntervalMs = 1000;
constexpr int kInboundRetryMs = 30000;

std::shared_ptr<IRabbitController> make_broker_link(const Setting& s)
{
    auto link = std::make_shared<RabbitHandler>(s.conn_path, s.vhost, s.queue_name, s.exchange_name, s.routing_key,
                                                QStringList());
    link->set_quorum_queue(s.quorum_queue);
    return link;
}

Backpressure make_gate()
{
    const OutboxSettings outbox = OutboxSettings::read();
    return Backpressure(static_cast<int64_t>(outbox.max_messages), outbox.max_bytes);
}

// Uplinks are stored before they are published, so a broker outage or a crash loses none of them.
std::unique_ptr<UplinkOutbox> make_outbox(IRabbitController& link, ServiceDb& db, Backpressure& gate)
{
    if (!OutboxSettings::read().enabled) {
        CLOG(WARNING, "default") << "Outbox switched off: uplinks are lost while the broker is unreachable";
        return nullptr;
    }
    return std::make_unique<UplinkOutbox>(link, db, &gate);
}
// Rows delivered per meter table are remembered, so an outage or a restart loses none of them.
ReadPositionSettings read_positions(const std::shared_ptr<ServiceDb>& db, Backpressure& gate, bool outbox_used)
{
    ReadPositionSettings positions = ReadPositionSettings::read();
    if (!positions.enabled)
        CLOG(WARNING, "default") << "Read positions switched off: rows written while a meter is unreachable are lost";
    positions.db = db;
    positions.gate = outbox_used ? &gate : nullptr;
    return positions;
}

// Method 2 of the high-level association: the meter takes a new secret.
bool changes_high_password(const MeterExchangeScript& script)
{
    constexpr uint8_t change_secret = 2;
    return script.class_id == dlms::cosem_class::AssociationLn && script.service_id == DLMS_COMMAND_METHOD
           && script.index == change_secret;
}
} // namespace

Service::Service(std::shared_ptr<ServiceDb> db)
    : setting_(apply_runtime_settings(settings_, *db)),
      db_(std::move(db)),
      group_commit_(*db_, kCommitIntervalMs),
      counters_(db_.get()),
      gate_(make_gate()),
      rabbit_(make_broker_link(setting_)),
      outbox_(make_outbox(*rabbit_, *db_, gate_)),
      clock_guard_(ClockGuardSettings::read()),
      spodes_(status_store_),
      result_handler_(gray_list_, nullptr, system_clock(), read_positions(db_, gate_, outbox_ != nullptr)),
      task_builder_(gray_list_, spodes_, schedule_file_),
      relay_statuses_(spodes_.get_meters_tasks(), status_store_)
{
    if (!setting_.inbound_listen.isEmpty()) {
        InboundLimits limits;
        limits.framing = setting_.inbound_wrapper ? dlms::Framing::Wrapper : dlms::Framing::Hdlc;
        limits.identify_ms = setting_.inbound_identify_timeout_s * 1000;
        limits.max_unidentified = setting_.inbound_max_unidentified;
        inbound_ = std::make_unique<InboundConnections>(limits);
        InboundConnections::set_current(inbound_.get());
        update_inbound_meters();
        MetersManager& manager = spodes_.meters_manager();
        QObject::connect(inbound_.get(), &InboundConnections::meter_connected, &manager,
                         [&manager](const std::string& meter_id) { manager.meter_called_in(meter_id); });
    }
    // Held unsigned in the file, so the offset reaches the payload side widened, never negative.
    const int time_zone = static_cast<int>(setting_.uspd_time_zone_sec);

    sender_.set_routing_key(setting_.part_routing_key_for_send_varnok5);
    if (outbox_)
        QObject::connect(&sender_, &Varnok5Sender::send_json_to_rabbit, outbox_.get(),
                         &UplinkOutbox::send_data_by_routing_key);
    else
        QObject::connect(&sender_, &Varnok5Sender::send_json_to_rabbit, rabbit_.get(),
                         &IRabbitController::send_data_by_routing_key);

    spodes_.set_rs485_port(setting_.rs485_port);
    spodes_.set_ciphering(setting_.system_title, &counters_);
    expect_ciphered_meters();
    spodes_.set_wait_meter_timeout(setting_.wait_meter_timeout);
    spodes_.set_max_sessions(sessions_at_start(setting_.max_sessions));
    spodes_.meters_manager().set_retry_settings(RetrySettings::read());

    result_handler_.set_time_zone(time_zone);
    sender_.set_time_zone(time_zone);
    QObject::connect(&spodes_, &SPODESController::object_data_read_from_meter, &result_handler_,
                     &ResultTaskHandler::on_object_data_read_from_meter_by_script);
    QObject::connect(&spodes_, &SPODESController::object_data_set_to_meter, &result_handler_,
                     &ResultTaskHandler::on_object_data_set_to_meter_by_script);
    QObject::connect(&spodes_, &SPODESController::object_action_done_to_meter, &result_handler_,
                     &ResultTaskHandler::on_object_action_done_to_meter_by_script);
    // The result handler (connected just above, so it runs first) writes a new password or new keys
    // into the gray list, but the engine connects with copies of the list made when the tasks were built: the
    // next connection would still offer the old secret and be refused until the next restart or
    // gray list command. Hand the engine fresh copies; the tasks in force stay as they are.
    QObject::connect(&spodes_, &SPODESController::object_action_done_to_meter, &task_builder_,
                     [this](dlms::CosemObject*, const DeviceDescription&, const MeterExchangeScript& script, bool ok) {
                         if (ok && (changes_high_password(script) || key_transfer::is_key_transfer(script))) {
                             task_builder_.load_meters_from_file();
                             expect_ciphered_meters();
                         }
                     });
    QObject::connect(&spodes_, &SPODESController::status_execute_task_changed, &result_handler_,
                     &ResultTaskHandler::on_status_execute_task_changed);
    QObject::connect(&result_handler_, &ResultTaskHandler::make_request_data_force, &spodes_,
                     &SPODESController::add_script_force);
    QObject::connect(&result_handler_, &ResultTaskHandler::send_varnok5, &sender_, &Varnok5Sender::send_varnok5);

    // Meters whose reads a full outbox held back are read again as soon as it has room.
    MetersManager& polling = spodes_.meters_manager();
    // A table's first read starts from the rows of the time it was first due, however late it comes.
    QObject::connect(&polling, &MetersManager::task_due, &result_handler_, &ResultTaskHandler::note_task_due);
    gate_.set_listeners([&polling](bool holding) { polling.set_reads_held(holding); },
                        [&polling](const std::string& meter_id) { polling.note_held_read(meter_id); });
    polling.set_reads_held(gate_.holding());

    // Meter clocks are corrected only from a controller clock that is plausible; a correction that
    // waits for the verdict has its meter's clock read again once there is one.
    result_handler_.set_clock_guard(&clock_guard_);
    clock_guard_.set_listeners([&polling](const std::string& meter_id) { polling.note_clock_wait(meter_id); },
                               [&polling](const std::string& meter_id) { polling.read_clock_again(meter_id); });
    QObject::connect(&polling, &MetersManager::round_finished, &clock_guard_, &ClockGuard::round_finished);
    // What a round built is freed when it ends: the pages go back, so the service's size is that of
    // its lists, not of the largest round it ever had.
    QObject::connect(&polling, &MetersManager::round_finished, &polling, [] { release_free_heap(); });
    QObject::connect(&polling.get_alarm_timer(), &AlarmTimer::clock_stepped, &clock_guard_,
                     &ClockGuard::controller_clock_stepped);

    QObject::connect(&schedule_file_, &ScheduleFileController::meter_tasks_changed, &task_builder_,
                     &TaskBuilder::load_tasks_from_file);
    task_builder_.build_tasks();

    wire_commands();
    metrics_hooks_ = std::make_unique<MetricsHooks>(gray_list_, outbox_.get());
    metrics_hooks_->watch(spodes_, result_handler_, sender_);
    if (inbound_)
        metrics_hooks_->watch_inbound(*inbound_);
    metrics_hooks_->watch_clock_guard(clock_guard_);
}

Service::~Service()
{
    // The engine goes before the outbox, which may still report its depth on the way out.
    gate_.set_listeners(nullptr, nullptr);
}

void Service::wire_commands()
{
    commander_ = std::make_unique<HandlersCommander>(gray_list_, schedule_file_, relay_statuses_, status_store_,
                                                     settings_);
    HandlersCommander* commander = commander_.get();
    commander->add_service_status_part(QStringLiteral("outbox"), [this] {
        return outbox_ ? QJsonValue(gate_.status()) : QJsonValue(QJsonObject{{QStringLiteral("enabled"), false}});
    });
    commander->add_service_status_part(QStringLiteral("clock"), [this] { return QJsonValue(clock_guard_.status()); });
    const MetersManager& polling = spodes_.meters_manager();
    commander->add_service_status_part(QStringLiteral("polling"),
                                       [&polling] { return polling_status_to_json(polling.status()); });
    // Kept in the database first (committed at once, not with the next group), then the meter
    // link: a new time-out outlives a restart as soon as it is in force. settings.ini is not written.
    QObject::connect(commander, &HandlersCommander::meter_timeout_changed, &settings_, [this](uint16_t timeout_sec) {
        if (save_meter_timeout(*db_, timeout_sec))
            group_commit_.commit();
        else
            CLOG(WARNING, "default") << "Meter timeout" << timeout_sec << "sec not kept: it is lost at restart";
        settings_.set_wait_meter_timeout(timeout_sec);
    });
    QObject::connect(commander, &HandlersCommander::meter_timeout_changed, &spodes_,
                     &SPODESController::set_wait_meter_timeout);
    QObject::connect(commander, &HandlersCommander::gray_meters_list_changed, &task_builder_,
                     &TaskBuilder::on_gray_list_changed);
    QObject::connect(commander, &HandlersCommander::gray_meters_list_changed, commander, [this] {
        update_inbound_meters();
        expect_ciphered_meters();
    });
    if (inbound_) {
        const InboundConnections* inbound = inbound_.get();
        const QString listen = setting_.inbound_listen;
        commander->add_service_status_part(QStringLiteral("inbound"), [inbound, listen] {
            QJsonArray connections;
            for (const InboundConnectionInfo& c : inbound->connections())
                connections.append(QJsonObject{{QStringLiteral("meter"), QString::fromStdString(c.meter_id)},
                                               {QStringLiteral("peer"), c.peer},
                                               {QStringLiteral("since"), c.since.toString(Qt::ISODate)},
                                               {QStringLiteral("polling"), c.in_use}});
            return QJsonValue(QJsonObject{{QStringLiteral("listen"), listen},
                                          {QStringLiteral("connections"), connections},
                                          {QStringLiteral("waiting_identification"), inbound->unidentified()},
                                          {QStringLiteral("accepted_total"), static_cast<double>(inbound->accepted_total())},
                                          {QStringLiteral("refused_total"), static_cast<double>(inbound->refused_total())}});
        });
    }
    QObject::connect(commander, &HandlersCommander::send_to_rabbit, rabbit_.get(),
                     &IRabbitController::send_data_by_routing_key);
    // Every command passes the publisher check first; refusals are answered by the gate itself.
    command_gate_ = std::make_unique<CommandGate>(setting_.command_users);
    QObject::connect(rabbit_.get(), &IRabbitController::data_received_from, command_gate_.get(),
                     &CommandGate::message_received);
    QObject::connect(command_gate_.get(), &CommandGate::command_accepted, commander,
                     &HandlersCommander::data_from_rabbit_received);
    QObject::connect(command_gate_.get(), &CommandGate::send_to_rabbit, rabbit_.get(),
                     &IRabbitController::send_data_by_routing_key);
}

void Service::update_inbound_meters()
{
    if (!inbound_)
        return;
    std::set<std::string> meters;
    for (const auto& entry : gray_list_.get_gray_list_meters()) {
        if (entry.second.inbound)
            meters.insert(std::to_string(entry.second.meter_id));
    }
    inbound_->set_meters(meters);
}

void Service::expect_ciphered_meters()
{
    std::vector<std::pair<std::string, dlms::SecretKey>> ciphered;
    for (const auto& entry : gray_list_.get_gray_list_meters()) {
        const GrayListParameters& meter = entry.second;
        if ((meter.security != CipheringPolicy::None || meter.auth == EncryptTypes::HighGmac)
            && meter.block_cipher_key.is_set())
            ciphered.emplace_back(std::to_string(meter.meter_id), meter.block_cipher_key);
    }
    counters_.expect(ciphered);
}

void Service::listen_inbound()
{
    QString error;
    if (inbound_->listen(setting_.inbound_listen, error)) {
        CLOG(INFO, "default") << "Meters call in on" << setting_.inbound_listen.toStdString();
        inbound_error_.clear();
        return;
    }
    // The address may be held a while longer (a previous instance, another program): keep trying
    // rather than leave the calling meters unread until a restart. One line per new reason.
    if (error != inbound_error_)
        CLOG(WARNING, "default") << "Inbound connections not accepted, [inbound] listen:" << error.toStdString()
                                 << "; trying again every" << kInboundRetryMs / 1000 << "s";
    inbound_error_ = error;
    inbound_retry_.start();
}

void Service::start()
{
    if (inbound_) {
        inbound_retry_.setInterval(kInboundRetryMs);
        inbound_retry_.setSingleShot(true);
        QObject::connect(&inbound_retry_, &QTimer::timeout, [this] { listen_inbound(); });
        listen_inbound();
    }
    if (!setting_.metrics_listen.isEmpty()) {
        std::string error;
        // Polling matters more than being watched: without the endpoint the service still runs.
        if (metrics::start_metrics_endpoint(setting_.metrics_listen.toStdString(), error))
            CLOG(INFO, "default") << "Metrics served on"
                                  << ("http://" + setting_.metrics_listen + "/metrics").toStdString();
        else
            CLOG(WARNING, "default") << "Metrics endpoint not started, [metrics] listen:" << error;
    }
    rabbit_->connect_to_rabbit();
    spodes_.start();
}
