#pragma once
// The process configuration kept in "settings.ini" in the working directory. The file is the
// operator's: the service never writes into an existing one. What changes at run time (the meter
// time-out) is kept by the service elsewhere and laid over these values at start.
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>

#include "dlms/bytes.h"

// Sessions beyond this are refused as a setting: more lines at once than any controller carries.
constexpr int kMaxSessionsLimit = 4096;
// Our system title toward ciphered meters (uspd_params/system_title) when the file names none:
// "S2V" and the number 1.
constexpr char kDefaultSystemTitle[] = "5332560000000001";
// Callers of the inbound listener: how long one has to be identified, and how many may wait for
// it at once ([inbound] identify_timeout_s, max_unidentified), with the bounds a value must keep.
constexpr int kInboundIdentifyTimeoutS = 30;
constexpr int kInboundIdentifyTimeoutMinS = 5;
constexpr int kInboundIdentifyTimeoutMaxS = 600;
constexpr int kInboundMaxUnidentified = 64;
constexpr int kInboundMaxUnidentifiedLimit = 1024;

struct Setting {
    QString rs485_port;
    uint16_t uspd_time_zone_sec = 0;
    QString conn_path;
    QString exchange_name;
    QString queue_name;
    QString routing_key;
    QString part_routing_key_for_send_varnok5;
    QString vhost;
    uint16_t wait_meter_timeout = 1;
    QStringList command_users;   // broker users whose commands are carried out; empty: anyone's
    QString metrics_listen;      // "address:port" of the metrics endpoint; empty: none
    QString inbound_listen;      // "address:port" where meters call in; empty: none
    bool inbound_wrapper = false; // callers are identified with the wrapper instead of HDLC
    int inbound_identify_timeout_s = kInboundIdentifyTimeoutS;
    int inbound_max_unidentified = kInboundMaxUnidentified;
    bool quorum_queue = false;   // rabbit_settings/queue_type=quorum
    // Lines polled at once (uspd_params/max_sessions); 1 polls one meter at a time. 0: not given,
    // sized at start from the open-file limit and the memory available.
    int max_sessions = 0;
    // 8 bytes; an invalid value in the file is named in a warning and the default used.
    dlms::Bytes system_title;
};

class Settings : public QObject {
    Q_OBJECT
public:
    explicit Settings(QObject* parent = nullptr);

    // Writes a complete default file when "settings.ini" does not exist yet.
    void create_default_settings();
    void load_settings();
    Setting get_settings() const;
    // The values of the file at `path` as the service reads them; unusable ones are logged.
    static Setting read(const QString& path);

    // Broker URL written into a new file. The password is an installation value taken from
    // SPODES_TO_VARNOK5_CONN_PATH (whole URL) or SPODES_TO_VARNOK5_BROKER_PASSWORD.
    static QString default_conn_path();

public slots:
    // In memory only: whoever changes it at run time keeps it, settings.ini stays as it is.
    void set_wait_meter_timeout(uint16_t timeout_sec);

private:
    Setting values_;
};
