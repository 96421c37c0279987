#pragma once
// Base of the payload creators: one creator per COSEM interface class turns the objects read from
// a meter into Varnok5 payloads, or into further scripts for the same connection.
#include "records.h"

#include <QByteArray>
#include <QObject>

#include <cstdint>
#include <string>

namespace dlms {
class CosemObject;
}

class IVarnok5Creator : public QObject {
    Q_OBJECT
public:
    explicit IVarnok5Creator(QObject* parent = nullptr);

    void set_time_zone_uspd(int seconds) { time_zone_uspd_ = seconds; }
    int32_t time_zone_uspd() const { return time_zone_uspd_; }

    // True when the creator has done its work for the object; `object` is borrowed for the call.
    virtual bool create_varnok5(const dlms::CosemObject* object, const DeviceDescription& meter,
                                const MeterExchangeScript& script, bool ok) = 0;
    // Forgets what the creator keeps between calls.
    virtual void clear_creator_data();

signals:
    // One more script to run on the same meter during the current connection.
    void make_request_data_force(const MeterExchangeScript& script);
    void send_varnok5(const std::string& meter_number, const QByteArray& payload);

protected:
    int32_t time_zone_uspd_ = 10800;
};
