#include "varnok5_from_clock_creator.h"

#include "clock_guard.h"
#include "common_functions.h"

#include "debug_lines.h"
#include "dlms/cosem_clock.h"

#include <QDebug>

#include <easylogging++.h>

#include <cstdlib>

namespace {
constexpr uint8_t kAttributeTime = 2;
constexpr uint8_t kDataTypeOctetString = 9;
constexpr uint8_t kDataTypeInt16 = 16;

// The meter's calendar fields as local time; deviation and status are not used.
QDateTime meter_local_time(const dlms::DateTime& t)
{
    return QDateTime(QDate(t.year, t.month, t.day), QTime(t.hour, t.minute, t.second), Qt::LocalTime);
}
} // namespace

Varnok5FromClockCreator::Varnok5FromClockCreator(const Clock& clock)
    : IVarnok5Creator(nullptr)
    , clock_(clock)
{
}

bool Varnok5FromClockCreator::create_varnok5(const dlms::CosemObject* object, const DeviceDescription& meter,
                                             const MeterExchangeScript& script, bool /*ok*/)
{
    if (script.class_id != dlms::cosem_class::Clock)
        return false;
    const auto* clock_object = dynamic_cast<const dlms::ClockObject*>(object);
    if (clock_object == nullptr) {
        CLOG(WARNING, "default") << "Can't dynamic cast to clock object! Meter:" << meter.meter_id;
        return false;
    }
    if (script.index != kAttributeTime)
        return false;

    const QDateTime now = clock_.now();
    const QDateTime meter_time = meter_local_time(clock_object->time());
    if (!meter_time.isValid() || !now.isValid()) {
        // Without both times there is no difference to correct; the next daily read tries again.
        CLOG(WARNING, "default") << "Can't compare clock of meter" << meter.meter_id
                                 << "Meter date time:" << clock_object->time().to_string();
        return false;
    }
    const qint64 diff = now.msecsTo(meter_time); // positive: the meter is ahead
    const qint64 abs_diff = std::llabs(diff);
    if (abs_diff <= kToleranceMs) {
        // A meter in time is evidence too: that the controller's clock is right.
        if (guard_ != nullptr)
            guard_->judge_reading(meter.meter_id, diff, kToleranceMs);
        qCDebug(debug_lines).noquote() << "No need correction time for meter" << QString::fromStdString(meter.meter_id)
                           << "Difference:" << abs_diff << "msec";
        return false;
    }
    CLOG(INFO, "default") << "Current date time:" << now.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")).toStdString()
                          << ", Meter date time:" << clock_object->time().format("%d.%m.%Y %H:%M:%S")
                          << "Difference:" << abs_diff / 1000 << " seconds";
    // The guard says why when it holds a correction back.
    if (guard_ != nullptr && guard_->judge_reading(meter.meter_id, diff, kToleranceMs) != ClockGuard::Decision::Correct)
        return false;

    MeterExchangeScript forced = script;
    if (abs_diff >= kSetThresholdMs) {
        forced.service_id = DLMS_COMMAND_SET;
        forced.index = kAttributeTime;
        forced.value = TypedValue{kDataTypeOctetString, QVariant(get_byte_array_from_date_time(now, true))};
        CLOG(INFO, "default") << "Set time for meter" << meter.meter_id;
    } else {
        forced.service_id = DLMS_COMMAND_METHOD;
        forced.index = dlms::ClockObject::kMethodShiftTime;
        // Truncated toward zero: within -899..899, inside the method's range.
        const int shift = static_cast<int>(-diff / 1000);
        forced.value = TypedValue{kDataTypeInt16, QVariant(shift)};
        CLOG(INFO, "default") << "Correction time for meter" << meter.meter_id;
    }
    emit make_request_data_force(forced);
    return false;
}
