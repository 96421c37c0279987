#include "metrics_hooks.h"

#include "clock_guard.h"
#include "inbound_connections.h"

#include "dlms/cosem_clock.h"
#include "gray_meter_list_settings.h"
#include "result_task_handler.h"
#include "service_metrics.h"
#include "spodes_controller.h"
#include "uplink_outbox.h"
#include "varnok5_sender.h"

namespace {
constexpr int kRefreshMs = 5000;
constexpr uint8_t kClockTimeAttribute = 2;
} // namespace

MetricsHooks::MetricsHooks(const GrayMeterListSettings& gray_list, const UplinkOutbox* outbox, QObject* parent)
    : QObject(parent)
    , gray_list_(gray_list)
    , outbox_(outbox)
{
    timer_.setInterval(kRefreshMs);
    connect(&timer_, &QTimer::timeout, this, &MetricsHooks::refresh_gauges);
    timer_.start();
    refresh_gauges();
}

void MetricsHooks::watch(SPODESController& spodes, ResultTaskHandler& results, Varnok5Sender& sender)
{
    connect(&results, &ResultTaskHandler::send_varnok5, this, [] { metrics::count_rows(); });
    connect(&sender, &Varnok5Sender::send_json_to_rabbit, this, [] { metrics::count_uplink_made(); });
    // A correction is a SET of the clock's time or its shift_time method, both forced by the clock reading.
    connect(&spodes, &SPODESController::object_data_set_to_meter, this,
            [](dlms::CosemObject*, const DeviceDescription&, const MeterExchangeScript& script) {
                if (script.class_id == dlms::cosem_class::Clock && script.index == kClockTimeAttribute)
                    metrics::count_clock_correction();
            });
    connect(&spodes, &SPODESController::object_action_done_to_meter, this,
            [](dlms::CosemObject*, const DeviceDescription&, const MeterExchangeScript& script, bool ok) {
                if (ok && script.class_id == dlms::cosem_class::Clock && script.index == dlms::ClockObject::kMethodShiftTime)
                    metrics::count_clock_correction();
            });
}

void MetricsHooks::watch_clock_guard(ClockGuard& guard)
{
    connect(&guard, &ClockGuard::correction_withheld, this,
            [](const QString& reason) { metrics::count_clock_correction_withheld(reason.toStdString()); });
    connect(&guard, &ClockGuard::controller_clock_doubted, this,
            [](bool doubted) { metrics::set_controller_clock_doubted(doubted); });
}

void MetricsHooks::watch_inbound(InboundConnections& inbound)
{
    // Every identified caller is announced as a meter that called in.
    connect(&inbound, &InboundConnections::meter_connected, this, [] { metrics::count_inbound_accepted(); });
    connect(&inbound, &InboundConnections::caller_refused, this,
            [](InboundRefusal reason) { metrics::count_inbound_refused(refusal_name(reason)); });
}

void MetricsHooks::refresh_gauges()
{
    metrics::set_gray_list_meters(gray_list_.get_gray_list_meters().size());
    if (const InboundConnections* inbound = InboundConnections::current())
        metrics::set_inbound(inbound->connections().size(), static_cast<std::size_t>(inbound->unidentified()));
    if (outbox_)
        metrics::set_outbox(outbox_->waiting(), outbox_->oldest_age_seconds());
}
