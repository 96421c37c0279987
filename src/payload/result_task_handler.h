#pragma once
// Where the polling engine's results enter the payload subsystem: read objects go to the creator of
// their class, finished method calls to a result action. Relays the creators' signals.
#include "clock.h"
#include "records.h"
#include "result_action_factory.h"
#include "varnok5_creator_factory.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>

#include <string>

class GrayMeterListSettings;

namespace dlms {
class CosemObject;
}

class ResultTaskHandler : public QObject {
    Q_OBJECT
public:
    explicit ResultTaskHandler(GrayMeterListSettings& gray_list, QObject* parent = nullptr,
                               const Clock& clock = system_clock(),
                               const ReadPositionSettings& positions = ReadPositionSettings::disabled());

    // The object's attributes as debug lines.
    void print_object(const dlms::CosemObject* object) const;
    // Meter clocks are corrected only where `guard` allows it (none: always).
    void set_clock_guard(ClockGuard* guard) { creator_factory_.set_clock_guard(guard); }

signals:
    void make_request_data_force(const MeterExchangeScript& script);
    void send_varnok5(const std::string& meter_number, const QByteArray& payload);

public slots:
    void on_object_data_read_from_meter_by_script(const dlms::CosemObject* object, const DeviceDescription& meter,
                                                  const MeterExchangeScript& script);
    void on_object_data_set_to_meter_by_script(const dlms::CosemObject* object, const DeviceDescription& meter,
                                               const MeterExchangeScript& script);
    void on_object_action_done_to_meter_by_script(const dlms::CosemObject* object, const DeviceDescription& meter,
                                                  const MeterExchangeScript& script, bool ok);
    void on_status_execute_task_changed(const MeterExchangeStatus& status);
    void set_time_zone(int seconds);
    // A task is due (an invalid date: a daily alarm, today): its load profiles never read yet
    // remember the time (see the profile creator).
    void note_task_due(const MeterExchangeTask& task, const QDate& date, const QTime& time);

private:
    GrayMeterListSettings& gray_list_;
    const Clock& clock_;
    Varnok5CreatorFactory creator_factory_;
    ResultActionFactory action_factory_;
};
