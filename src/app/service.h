#pragma once
// Every long-lived component of the service, built and connected in one fixed order; the only
// place that knows them all. Members are declared in construction order, so they go in reverse.
#include "clock_guard.h"
#include "command_gate.h"
#include "exchange_status_controller.h"
#include "gray_meter_list_settings.h"
#include "group_commit.h"
#include "handlers_commander.h"
#include "inbound_connections.h"
#include "backpressure.h"
#include "irabbit_controller.h"
#include "metrics_hooks.h"
#include "relay_status_controller.h"
#include "result_task_handler.h"
#include "schedule_file_controller.h"
#include "service_db.h"
#include "settings.h"
#include "spodes_controller.h"
#include "task_builder.h"
#include "uplink_outbox.h"
#include "varnok5_sender.h"

#include <QTimer>

#include <memory>

class Service {
public:
    // Builds and connects every component and the standard task set from the gray list; `db` is
    // open and holds the outbox and the read positions.
    explicit Service(std::shared_ptr<ServiceDb> db);
    ~Service();
    // Starts the metrics endpoint when settings.ini asks for one, connects to the broker and starts
    // polling; the event loop does the rest.
    void start();

private:
    void wire_commands();
    void update_inbound_meters();
    // Hands the ciphered meters of the gray list to the invocation counters, which reserve their
    // blocks together.
    void expect_ciphered_meters();
    void listen_inbound();

    Settings settings_;
    const Setting setting_;
    GrayMeterListSettings gray_list_;
    // Meters that call in ([inbound] listen); absent when switched off. Outlives the meter links.
    std::unique_ptr<InboundConnections> inbound_;
    // Tries the listener again while its address cannot be taken (in use, or not yet configured).
    QTimer inbound_retry_;
    QString inbound_error_;
    ScheduleFileController schedule_file_;
    std::shared_ptr<ServiceDb> db_;
    GroupCommit group_commit_;
    // Before the engine, which uses it until its links are gone.
    InvocationCounters counters_;
    Backpressure gate_;
    std::shared_ptr<IRabbitController> rabbit_;
    std::unique_ptr<UplinkOutbox> outbox_; // absent when switched off in settings.ini
    Varnok5Sender sender_;
    ExchangeStatusController status_store_;
    ClockGuard clock_guard_;
    SPODESController spodes_;
    ResultTaskHandler result_handler_;
    TaskBuilder task_builder_;
    RelayStatusController relay_statuses_;
    // Built after the standard task set, so that no command can reach a half-built engine.
    std::unique_ptr<HandlersCommander> commander_;
    std::unique_ptr<CommandGate> command_gate_;
    std::unique_ptr<MetricsHooks> metrics_hooks_;
};
