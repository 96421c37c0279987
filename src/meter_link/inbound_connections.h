#pragma once
// Meters whose modems connect to the service: accepts their connections, identifies each over the
// public association within a bounded time, and keeps the identified ones, one per meter, for
// the meter link to poll over. A caller that is no meter of the gray list, or not identified in
// time, is closed and logged with its address; at most `max_unidentified` callers wait for
// identification at once, so a flood of connections cannot exhaust descriptors or memory.
#include "records.h"

#include "dlms/client_session.h"

#include <QDateTime>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <QTcpSocket>
class QTimer;
class InboundIdentification;

struct InboundLimits {
    int identify_ms = 30000;
    int max_unidentified = 64;
    dlms::Framing framing = dlms::Framing::Hdlc;  // what the identification speaks
};

// Why a caller was closed before it was identified as a meter of the gray list.
enum class InboundRefusal {
    TooMany,       // more callers waiting for identification than allowed
    Timeout,       // not identified in time
    UnknownMeter,  // identified, but no inbound meter of the gray list
    Failed,        // the public association or the reading of the meter's number failed
    HungUp,        // the caller closed the connection first
};
constexpr int kInboundRefusals = 5;
// "too_many", "timeout", "unknown_meter", "failed", "hung_up".
const char* refusal_name(InboundRefusal reason);

struct InboundConnectionInfo {
    std::string meter_id;
    QString peer;  // "address:port"
    QDateTime since;
    bool in_use = false;  // the meter link is polling over it
};

class InboundConnections : public QObject {
    Q_OBJECT
public:
    explicit InboundConnections(InboundLimits limits = {}, QObject* parent = nullptr);
    ~InboundConnections() override;

    // "address:port"; false with `error` when it cannot be used.
    [[nodiscard]] bool listen(const QString& address_port, QString& error);
    uint16_t port() const { return server_.serverPort(); }
    // The meter numbers that may call in; an identified connection of another meter is closed.
    void set_meters(const std::set<std::string>& meter_ids);

    // The live connection of a meter for one session, or nullptr while it is down. It stays the
    // registry's; give it back when the session ends.
    QTcpSocket* borrow(const std::string& meter_id);
    void give_back(const std::string& meter_id);

    std::vector<InboundConnectionInfo> connections() const;
    int unidentified() const { return static_cast<int>(pending_.size()); }
    // Callers identified as a meter of the gray list, and callers closed before that.
    uint64_t accepted_total() const { return accepted_total_; }
    uint64_t refused_total() const;
    uint64_t refused_total(InboundRefusal reason) const { return refused_[static_cast<int>(reason)]; }

    // The registry the meter links use; set once by the service (none: inbound is off).
    static InboundConnections* current();
    static void set_current(InboundConnections* registry);

signals:
    void meter_connected(const std::string& meter_id);
    void caller_refused(InboundRefusal reason);

private:
    struct Pending {
        QTcpSocket* socket = nullptr;
        InboundIdentification* identification = nullptr;
        QTimer* deadline = nullptr;
        QString peer;
    };
    struct Connected {
        QPointer<QTcpSocket> socket;
        QString peer;
        QDateTime since;
        bool borrowed = false;
    };

    void on_new_connection();
    void on_identified(QTcpSocket* socket, const QString& serial_number, const QString& device_name);
    void drop_pending(QTcpSocket* socket, InboundRefusal reason, const QString& text);
    void count_refused(InboundRefusal reason);
    void forget_pending(QTcpSocket* socket);
    void adopt(const std::string& meter_id, QTcpSocket* socket, const QString& peer);
    std::string meter_of(const QString& serial_number, const QString& device_name) const;

    InboundLimits limits_;
    QTcpServer server_;
    std::set<std::string> meters_;
    std::map<QTcpSocket*, Pending> pending_;
    std::map<std::string, Connected> connected_;
    uint64_t accepted_total_ = 0;
    uint64_t refused_[kInboundRefusals] = {};
};
