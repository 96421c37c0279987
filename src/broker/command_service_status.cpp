// "get_service_status": the service's own figures, one part per component.
#include "handlers_commander.h"

#include "service_status_json.h"

#include "command_json.h"

void HandlersCommander::add_service_status_part(const QString& name, StatusPart part)
{
    status_parts_.emplace_back(name, std::move(part));
}

QJsonObject HandlersCommander::service_status() const
{
    QJsonObject status;
    for (const auto& [name, part] : status_parts_)
        status.insert(name, part());
    return status;
}

QJsonValue polling_status_to_json(const PollingStatus& s)
{
    const RoundFigures& r = s.last_round;
    const QJsonValue finished =
        r.finished_at.isValid() ? QJsonValue(command_json::date_time_text(r.finished_at)) : QJsonValue();
    const QJsonObject last_round{{QStringLiteral("meters_done"), static_cast<double>(r.meters_done)},
                                 {QStringLiteral("meters_failed"), static_cast<double>(r.meters_failed)},
                                 {QStringLiteral("meters_no_answer"), static_cast<double>(r.meters_no_answer)},
                                 {QStringLiteral("retries"), static_cast<double>(r.retries)},
                                 {QStringLiteral("retries_done"), static_cast<double>(r.retries_done)},
                                 {QStringLiteral("seconds"), r.seconds},
                                 {QStringLiteral("finished_at"), finished}};
    return QJsonObject{{QStringLiteral("last_round"), last_round},
                       {QStringLiteral("round_running"), s.round_running},
                       {QStringLiteral("sessions_busy"), static_cast<double>(s.sessions_busy)},
                       {QStringLiteral("max_sessions"), static_cast<double>(s.max_sessions)},
                       {QStringLiteral("meters_waiting"), static_cast<double>(s.meters_waiting)},
                       {QStringLiteral("lines"), static_cast<double>(s.lines)},
                       {QStringLiteral("overrun_skipped"), static_cast<double>(s.overrun_skipped)},
                       {QStringLiteral("retries"),
                        QJsonObject{{QStringLiteral("waiting"), static_cast<double>(s.retries_waiting)},
                                    {QStringLiteral("run"), static_cast<double>(s.retries_run)},
                                    {QStringLiteral("done"), static_cast<double>(s.retries_done)}}}};
}
