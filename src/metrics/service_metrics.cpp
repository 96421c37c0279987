#include "service_metrics.h"

#include "listen_address.h"
#include "process_collector.h"

#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <exception>
#include <memory>
#include <mutex>

namespace metrics {
namespace {

prometheus::Counter& counter(prometheus::Registry& registry, const char* name, const char* help,
                             const prometheus::Labels& labels = {})
{
    return prometheus::BuildCounter().Name(name).Help(help).Register(registry).Add(labels);
}

prometheus::Gauge& gauge(prometheus::Registry& registry, const char* name, const char* help)
{
    return prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add({});
}

// Every metric of the service, made once on first use and kept for the life of the process.
struct Metrics {
    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
    std::shared_ptr<ProcessCollector> process = std::make_shared<ProcessCollector>();

    prometheus::Family<prometheus::Counter>& polls =
        prometheus::BuildCounter().Name("s2v_polls_total").Help("Meter polls by outcome.").Register(*registry);
    prometheus::Counter& polls_done = polls.Add({{"outcome", "done"}});
    prometheus::Counter& polls_partial = polls.Add({{"outcome", "partial"}});
    prometheus::Counter& polls_failed = polls.Add({{"outcome", "failed"}});
    prometheus::Counter& polls_no_answer = polls.Add({{"outcome", "no_answer"}});
    prometheus::Family<prometheus::Counter>& retries =
        prometheus::BuildCounter()
            .Name("s2v_task_retries_total")
            .Help("Meter tasks polled again within their period after failing, by the retry's outcome.")
            .Register(*registry);
    prometheus::Counter& retries_done = retries.Add({{"outcome", "done"}});
    prometheus::Counter& retries_partial = retries.Add({{"outcome", "partial"}});
    prometheus::Counter& retries_failed = retries.Add({{"outcome", "failed"}});
    prometheus::Counter& retries_no_answer = retries.Add({{"outcome", "no_answer"}});
    prometheus::Histogram& round_seconds =
        prometheus::BuildHistogram()
            .Name("s2v_round_duration_seconds")
            .Help("Time from the start of a polling round to its last meter.")
            .Register(*registry)
            .Add({}, prometheus::Histogram::BucketBoundaries{1, 5, 15, 30, 60, 120, 300, 600, 1200, 1800, 3600});
    prometheus::Gauge& gray_list = gauge(*registry, "s2v_gray_list_meters", "Meters in the gray list.");
    prometheus::Gauge& sessions_busy = gauge(*registry, "s2v_sessions_busy", "Meter sessions open now.");
    prometheus::Gauge& inbound_connections =
        gauge(*registry, "s2v_inbound_connections", "Connections of meters that called in, identified and held.");
    prometheus::Gauge& inbound_unidentified =
        gauge(*registry, "s2v_inbound_unidentified", "Incoming connections waiting to be identified.");
    prometheus::Counter& inbound_accepted = counter(*registry, "s2v_inbound_accepted_total",
                                                    "Callers identified as a meter of the gray list and kept.");
    prometheus::Family<prometheus::Counter>& inbound_refused =
        prometheus::BuildCounter()
            .Name("s2v_inbound_refused_total")
            .Help("Callers closed without being identified as a meter of the gray list, by reason.")
            .Register(*registry);
    prometheus::Counter& refused_too_many = inbound_refused.Add({{"reason", "too_many"}});
    prometheus::Counter& refused_timeout = inbound_refused.Add({{"reason", "timeout"}});
    prometheus::Counter& refused_unknown_meter = inbound_refused.Add({{"reason", "unknown_meter"}});
    prometheus::Counter& refused_failed = inbound_refused.Add({{"reason", "failed"}});
    prometheus::Counter& refused_hung_up = inbound_refused.Add({{"reason", "hung_up"}});
    prometheus::Counter& rows = counter(*registry, "s2v_rows_total", "Profile rows and event records read.");
    prometheus::Counter& uplinks_made = counter(*registry, "s2v_uplinks_made_total", "Uplink messages made.");
    prometheus::Counter& uplinks_published =
        counter(*registry, "s2v_uplinks_published_total", "Uplink messages handed to the broker.");
    prometheus::Counter& uplinks_confirmed =
        counter(*registry, "s2v_uplinks_confirmed_total", "Uplink messages the broker confirmed.");
    prometheus::Gauge& outbox_messages =
        gauge(*registry, "s2v_outbox_messages", "Uplink messages stored and not yet confirmed.");
    prometheus::Gauge& outbox_oldest =
        gauge(*registry, "s2v_outbox_oldest_age_seconds", "Age of the oldest unconfirmed uplink message.");
    prometheus::Gauge& broker_connected =
        gauge(*registry, "s2v_broker_connected", "1 while the broker connection is up.");
    prometheus::Counter& broker_reconnects =
        counter(*registry, "s2v_broker_reconnects_total", "Broker connections made after the first.");
    prometheus::Counter& clock_corrections =
        counter(*registry, "s2v_clock_corrections_total", "Meter clocks shifted or set.");
    prometheus::Family<prometheus::Counter>& withheld =
        prometheus::BuildCounter()
            .Name("s2v_clock_corrections_withheld_total")
            .Help("Meter clock corrections not made because the controller's clock was not trusted, by reason.")
            .Register(*registry);
    prometheus::Counter& withheld_unsynchronised = withheld.Add({{"reason", "unsynchronised"}});
    prometheus::Counter& withheld_controller_clock = withheld.Add({{"reason", "controller_clock"}});
    prometheus::Counter& withheld_too_few_meters = withheld.Add({{"reason", "too_few_meters"}});
    prometheus::Gauge& controller_clock_doubted = gauge(*registry, "s2v_controller_clock_doubted",
                                                        "1 while meter clocks are not corrected from the controller's clock.");
    prometheus::Counter& commands_refused =
        counter(*registry, "s2v_commands_refused_total", "Commands refused because of their publisher.");

    std::mutex endpoint_mutex;
    std::unique_ptr<prometheus::Exposer> exposer;
};

Metrics& all()
{
    static Metrics metrics;
    return metrics;
}

} // namespace

void count_poll(PollOutcome outcome)
{
    Metrics& m = all();
    switch (outcome) {
    case PollOutcome::Done: m.polls_done.Increment(); break;
    case PollOutcome::Partial: m.polls_partial.Increment(); break;
    case PollOutcome::Failed: m.polls_failed.Increment(); break;
    case PollOutcome::NoAnswer: m.polls_no_answer.Increment(); break;
    }
}

void count_task_retry(PollOutcome outcome)
{
    Metrics& m = all();
    switch (outcome) {
    case PollOutcome::Done: m.retries_done.Increment(); break;
    case PollOutcome::Partial: m.retries_partial.Increment(); break;
    case PollOutcome::Failed: m.retries_failed.Increment(); break;
    case PollOutcome::NoAnswer: m.retries_no_answer.Increment(); break;
    }
}

void observe_round_seconds(double seconds) { all().round_seconds.Observe(seconds); }
void set_gray_list_meters(std::size_t meters) { all().gray_list.Set(static_cast<double>(meters)); }
void set_inbound(std::size_t connections, std::size_t unidentified)
{
    all().inbound_connections.Set(static_cast<double>(connections));
    all().inbound_unidentified.Set(static_cast<double>(unidentified));
}
void count_inbound_accepted() { all().inbound_accepted.Increment(); }

void count_inbound_refused(const std::string& reason)
{
    Metrics& m = all();
    if (reason == "too_many")
        m.refused_too_many.Increment();
    else if (reason == "timeout")
        m.refused_timeout.Increment();
    else if (reason == "unknown_meter")
        m.refused_unknown_meter.Increment();
    else if (reason == "hung_up")
        m.refused_hung_up.Increment();
    else
        m.refused_failed.Increment();
}

void set_sessions_busy_delta(int change) { all().sessions_busy.Increment(change); }
void count_rows(std::uint64_t rows) { all().rows.Increment(static_cast<double>(rows)); }
void count_uplink_made() { all().uplinks_made.Increment(); }
void count_uplink_published() { all().uplinks_published.Increment(); }
void count_uplink_confirmed() { all().uplinks_confirmed.Increment(); }
void set_broker_connected(bool connected) { all().broker_connected.Set(connected ? 1 : 0); }
void count_broker_reconnect() { all().broker_reconnects.Increment(); }
void count_clock_correction() { all().clock_corrections.Increment(); }
void count_command_refused() { all().commands_refused.Increment(); }
void set_controller_clock_doubted(bool doubted) { all().controller_clock_doubted.Set(doubted ? 1 : 0); }

void count_clock_correction_withheld(const std::string& reason)
{
    Metrics& m = all();
    if (reason == "unsynchronised")
        m.withheld_unsynchronised.Increment();
    else if (reason == "controller_clock")
        m.withheld_controller_clock.Increment();
    else
        m.withheld_too_few_meters.Increment();
}

void set_outbox(std::size_t messages, double oldest_age_seconds)
{
    Metrics& m = all();
    m.outbox_messages.Set(static_cast<double>(messages));
    m.outbox_oldest.Set(oldest_age_seconds);
}

bool start_metrics_endpoint(const std::string& listen, std::string& error)
{
    const std::optional<ListenAddress> address = parse_listen_address(listen);
    if (!address) {
        error = "\"" + listen + "\" is not an address and port such as 127.0.0.1:9464";
        return false;
    }
    Metrics& m = all();
    std::lock_guard<std::mutex> lock(m.endpoint_mutex);
    if (m.exposer) {
        error = "the metrics endpoint already runs";
        return false;
    }
    try {
        // One serving thread: scrapes are rare and must not compete with polling.
        auto exposer = std::make_unique<prometheus::Exposer>(address->civet_form(), 1);
        exposer->RegisterCollectable(m.registry);
        exposer->RegisterCollectable(m.process);
        m.exposer = std::move(exposer);
    } catch (const std::exception& e) {
        error = "cannot listen on " + address->civet_form() + ": " + e.what();
        return false;
    }
    return true;
}

void stop_metrics_endpoint()
{
    Metrics& m = all();
    std::lock_guard<std::mutex> lock(m.endpoint_mutex);
    m.exposer.reset();
}

} // namespace metrics
