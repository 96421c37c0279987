#include "inbound_connections.h"

#include "inbound_identification.h"

#include <QTcpSocket>
#include <QTimer>

#include <easylogging++.h>

namespace {

InboundConnections* g_registry = nullptr;

QString peer_of(const QTcpSocket* socket)
{
    return socket->peerAddress().toString() + QLatin1Char(':') + QString::number(socket->peerPort());
}

// The trailing decimal digits of a logical device name, which SPODES meters end with their number.
std::string trailing_number(const QString& name)
{
    int start = name.size();
    while (start > 0 && name.at(start - 1).isDigit())
        --start;
    std::string digits = name.mid(start).toStdString();
    const auto first = digits.find_first_not_of('0');
    return first == std::string::npos ? std::string() : digits.substr(first);
}

}  // namespace

const char* refusal_name(InboundRefusal reason)
{
    switch (reason) {
    case InboundRefusal::TooMany: return "too_many";
    case InboundRefusal::Timeout: return "timeout";
    case InboundRefusal::UnknownMeter: return "unknown_meter";
    case InboundRefusal::Failed: return "failed";
    case InboundRefusal::HungUp: return "hung_up";
    }
    return "failed";
}

InboundConnections* InboundConnections::current()
{
    return g_registry;
}

void InboundConnections::set_current(InboundConnections* registry)
{
    g_registry = registry;
}

InboundConnections::InboundConnections(InboundLimits limits, QObject* parent) : QObject(parent), limits_(limits)
{
    connect(&server_, &QTcpServer::newConnection, this, &InboundConnections::on_new_connection);
}

InboundConnections::~InboundConnections()
{
    if (g_registry == this)
        g_registry = nullptr;
    for (auto& p : pending_) {
        delete p.second.identification;
        p.second.socket->disconnect(this);
        p.second.socket->abort();
    }
    for (auto& c : connected_) {
        if (c.second.socket) {
            c.second.socket->disconnect(this);
            c.second.socket->abort();
        }
    }
}

bool InboundConnections::listen(const QString& address_port, QString& error)
{
    const int colon = address_port.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const uint port = colon > 0 ? address_port.mid(colon + 1).toUInt(&ok) : 0;
    QString host = colon > 0 ? address_port.left(colon) : QString();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    const QHostAddress address(host);
    if (!ok || port > 65535 || address.isNull()) {
        error = QStringLiteral("\"%1\" is not ADDRESS:PORT").arg(address_port);
        return false;
    }
    // Connections beyond the bound are taken and closed at once rather than left in the backlog.
    server_.setMaxPendingConnections(limits_.max_unidentified + 16);
    if (!server_.listen(address, static_cast<quint16>(port))) {
        error = server_.errorString();
        return false;
    }
    return true;
}

void InboundConnections::set_meters(const std::set<std::string>& meter_ids)
{
    meters_ = meter_ids;
    for (auto it = connected_.begin(); it != connected_.end();) {
        if (meters_.count(it->first) != 0 || it->second.borrowed) {
            ++it;
            continue;
        }
        CLOG(INFO, "default") << "Inbound connection of meter" << it->first << "closed: no longer an inbound meter";
        if (it->second.socket)
            it->second.socket->deleteLater();
        it = connected_.erase(it);
    }
}

void InboundConnections::on_new_connection()
{
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        const QString peer = peer_of(socket);
        if (static_cast<int>(pending_.size()) >= limits_.max_unidentified) {
            count_refused(InboundRefusal::TooMany);
            CLOG(WARNING, "default") << "Inbound connection from" << peer.toStdString()
                                     << "closed: too many connections waiting for identification";
            socket->abort();
            socket->deleteLater();
            continue;
        }
        Pending p;
        p.socket = socket;
        p.peer = peer;
        // A third of the time to identify for the first answer: the rest is for the other framing.
        p.identification = new InboundIdentification(socket, limits_.framing, limits_.identify_ms / 3, this);
        p.deadline = new QTimer(socket);
        p.deadline->setSingleShot(true);
        connect(p.deadline, &QTimer::timeout, this, [this, socket] {
            drop_pending(socket, InboundRefusal::Timeout, QStringLiteral("not identified in time"));
        });
        connect(p.identification, &InboundIdentification::identified, this,
                [this, socket](const QString& serial, const QString& name) { on_identified(socket, serial, name); });
        connect(p.identification, &InboundIdentification::failed, this,
                [this, socket](const QString& reason) { drop_pending(socket, InboundRefusal::Failed, reason); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            drop_pending(socket, InboundRefusal::HungUp, QStringLiteral("closed by the caller"));
        });
        pending_.emplace(socket, p);
        p.deadline->start(limits_.identify_ms);
        p.identification->start();
    }
}

void InboundConnections::forget_pending(QTcpSocket* socket)
{
    const auto it = pending_.find(socket);
    if (it == pending_.end())
        return;
    it->second.identification->deleteLater();
    it->second.deadline->stop();
    socket->disconnect(this);
    pending_.erase(it);
}

uint64_t InboundConnections::refused_total() const
{
    uint64_t total = 0;
    for (const uint64_t n : refused_)
        total += n;
    return total;
}

void InboundConnections::count_refused(InboundRefusal reason)
{
    ++refused_[static_cast<int>(reason)];
    emit caller_refused(reason);
}

void InboundConnections::drop_pending(QTcpSocket* socket, InboundRefusal reason, const QString& text)
{
    const auto it = pending_.find(socket);
    if (it == pending_.end())
        return;
    CLOG(WARNING, "default") << "Inbound connection from" << it->second.peer.toStdString() << "closed:"
                             << text.toStdString();
    count_refused(reason);
    forget_pending(socket);
    socket->abort();
    socket->deleteLater();
}

std::string InboundConnections::meter_of(const QString& serial_number, const QString& device_name) const
{
    const std::string serial = serial_number.trimmed().toStdString();
    if (!serial.empty() && meters_.count(serial) != 0)
        return serial;
    const std::string from_name = trailing_number(device_name.trimmed());
    if (!from_name.empty() && meters_.count(from_name) != 0)
        return from_name;
    return std::string();
}

void InboundConnections::on_identified(QTcpSocket* socket, const QString& serial_number, const QString& device_name)
{
    const auto it = pending_.find(socket);
    if (it == pending_.end())
        return;
    const std::string meter_id = meter_of(serial_number, device_name);
    if (meter_id.empty()) {
        drop_pending(socket, InboundRefusal::UnknownMeter,
                     QStringLiteral("not a meter of the gray list (serial number \"%1\", device name \"%2\")")
                         .arg(serial_number.left(64), device_name.left(64)));
        return;
    }
    const QString peer = it->second.peer;
    forget_pending(socket);
    ++accepted_total_;
    adopt(meter_id, socket, peer);
}

void InboundConnections::adopt(const std::string& meter_id, QTcpSocket* socket, const QString& peer)
{
    Connected& c = connected_[meter_id];
    if (c.socket) {
        // The modem called again: its old connection is dead to it, whatever TCP still thinks.
        CLOG(INFO, "default") << "Inbound connection of meter" << meter_id << "from" << c.peer.toStdString()
                              << "replaced by one from" << peer.toStdString();
        c.socket->disconnect(this);
        c.socket->abort();
        c.socket->deleteLater();
    }
    c.socket = socket;
    c.peer = peer;
    c.since = QDateTime::currentDateTimeUtc();
    c.borrowed = false;
    CLOG(INFO, "default") << "Meter" << meter_id << "called in from" << peer.toStdString();
    // Bytes that come while no session runs answer nothing that is still asked.
    connect(socket, &QTcpSocket::readyRead, this, [this, meter_id, socket] {
        const auto found = connected_.find(meter_id);
        if (found != connected_.end() && found->second.socket == socket && !found->second.borrowed)
            socket->readAll();
    });
    connect(socket, &QTcpSocket::disconnected, this, [this, meter_id, socket] {
        const auto found = connected_.find(meter_id);
        if (found == connected_.end() || found->second.socket != socket)
            return;
        CLOG(INFO, "default") << "Inbound connection of meter" << meter_id << "closed";
        connected_.erase(found);
        socket->deleteLater();
    });
    emit meter_connected(meter_id);
}

QTcpSocket* InboundConnections::borrow(const std::string& meter_id)
{
    const auto it = connected_.find(meter_id);
    if (it == connected_.end() || !it->second.socket ||
        it->second.socket->state() != QAbstractSocket::ConnectedState)
        return nullptr;
    it->second.socket->readAll();  // nothing from before this session belongs to it
    it->second.borrowed = true;
    return it->second.socket;
}

void InboundConnections::give_back(const std::string& meter_id)
{
    const auto it = connected_.find(meter_id);
    if (it != connected_.end())
        it->second.borrowed = false;
}

std::vector<InboundConnectionInfo> InboundConnections::connections() const
{
    std::vector<InboundConnectionInfo> out;
    for (const auto& c : connected_)
        out.push_back(InboundConnectionInfo{c.first, c.second.peer, c.second.since, c.second.borrowed});
    return out;
}
