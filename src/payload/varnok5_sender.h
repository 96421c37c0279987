#pragma once
// Wraps each payload in the JSON uplink of a radio modem (the meter number stands in for the modem
// number) and hands it to the broker link under "<prefix><meter number>".
#include "clock.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <string>

class Varnok5Sender : public QObject {
    Q_OBJECT
public:
    explicit Varnok5Sender(QObject* parent = nullptr, const Clock& clock = system_clock());

    void set_routing_key(const QString& prefix) { routing_key_prefix_ = prefix; }
    void set_time_zone(int seconds) { time_zone_ = seconds; }

    // The compact uplink text; empty when the meter number cannot be a modem number.
    QByteArray build_uplink(const std::string& meter_number, const QByteArray& payload) const;

signals:
    void send_json_to_rabbit(const QByteArray& data, const QString& routing_key);

public slots:
    void send_varnok5(const std::string& meter_number, const QByteArray& payload);

private:
    const Clock& clock_;
    QString routing_key_prefix_;
    int time_zone_ = 0;
};
