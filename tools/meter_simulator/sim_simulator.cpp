#include "sim_simulator.h"

#include <QHostAddress>
#include <QSerialPort>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <map>

#include "sim_call_in.h"
#include "sim_event_dump.h"
#include "sim_gray_list.h"
#include "sim_line.h"
#include "sim_log.h"

namespace sim {

namespace {
constexpr uint8_t kInterfaceRs485 = 2, kInterfaceTcp = 3;
}

struct Simulator::Endpoint {
    std::vector<MeterModel*> meters;
    std::size_t first_meter = 0;  // index of its first meter
    std::unique_ptr<QTcpServer> server;
    std::unique_ptr<LineConnection> serial;
};

Simulator::Simulator(SimulatorConfig config, QObject* parent) : QObject(parent), config_(std::move(config)) {}

Simulator::~Simulator()
{
    stop();
}

MeterModel* Simulator::find_meter(uint32_t number)
{
    for (auto& m : meters_)
        if (m->number() == number)
            return m.get();
    return nullptr;
}

uint16_t Simulator::port_of(std::size_t i) const
{
    if (i >= endpoint_of_.size())
        return 0;  // a meter that calls in listens nowhere
    const Endpoint& e = *endpoints_[endpoint_of_[i]];
    return e.server ? e.server->serverPort() : 0;
}

QString Simulator::ip_of(std::size_t i, const QString& common) const
{
    // A meter listening on an address of its own is reached there; the others at the common one.
    if (i >= planned_listen_.size() || planned_listen_[i] == config_.listen)
        return common;
    const QHostAddress a(planned_listen_[i]);
    return (a == QHostAddress::AnyIPv4 || a == QHostAddress::Any) ? QStringLiteral("127.0.0.1") : planned_listen_[i];
}

bool Simulator::start(QString& error)
{
    stop();
    std::vector<MeterPlan> plans;
    if (!plan_meters(config_, plans, error))
        return false;
    clock_ = std::make_unique<SimClock>(config_.start_time.value_or(host_local_now()), config_.speed);
    for (MeterPlan& p : plans) {
        planned_ports_.push_back(p.port);
        planned_listen_.push_back(p.listen);
        meters_.push_back(std::make_unique<MeterModel>(std::move(p.settings), *clock_));
    }
    const bool ok = !config_.call_in.isEmpty()         ? call_in(error)
                    : config_.serial_device.isEmpty() ? listen_tcp(error)
                                                      : open_serial(error);
    if (!ok || !write_gray_list_file(error)) {
        stop();
        return false;
    }
    if (config_.password.isEmpty() && config_.passwords.isEmpty() && config_.authentication != dlms::Authentication::None)
        log::warning_line(std::string("no password file: every meter uses the default password ") + kDefaultPassword);
    if (log::enabled(log::Normal))
        log::line("meter simulator: " + std::to_string(meters_.size()) + " meters, " + std::to_string(endpoints_.size()) +
                  (config_.serial_device.isEmpty() ? " TCP ports" : " serial line") + ", simulated time " +
                  to_date_time(clock_->now()).to_string() + ", speed " + QString::number(clock_->speed()).toStdString());
    return true;
}

bool Simulator::call_in(QString& error)
{
    QString host;
    uint16_t port = 0;
    if (!parse_call_in(config_.call_in, host, port)) {
        error = QStringLiteral("--call-in: %1 is not HOST:PORT").arg(config_.call_in);
        return false;
    }
    for (auto& m : meters_) {
        auto line = std::make_unique<CallInLine>(*m, host, port, config_.inactivity_timeout * 1000);
        line->start();
        callers_.push_back(std::move(line));
    }
    return true;
}

void Simulator::stop()
{
    callers_.clear();
    endpoints_.clear();
    endpoint_of_.clear();
    meters_.clear();
    planned_ports_.clear();
    planned_listen_.clear();
}

bool Simulator::listen_tcp(QString& error)
{
    for (const QString& listen : planned_listen_) {
        if (QHostAddress(listen).isNull()) {
            error = QStringLiteral("--listen: %1 is not an IP address").arg(listen);
            return false;
        }
    }
    // Meters on the same configured address and port share a line; port 0 asks for a free port
    // per meter (per simulator with --shared-port).
    std::map<std::pair<QString, uint16_t>, std::size_t> by_port;
    for (std::size_t i = 0; i < meters_.size(); ++i) {
        const uint16_t port = planned_ports_[i];
        const bool shares = port != 0 || config_.shared_port;
        auto it = shares ? by_port.find({planned_listen_[i], port}) : by_port.end();
        if (it == by_port.end()) {
            endpoints_.push_back(std::make_unique<Endpoint>());
            if (shares)
                it = by_port.emplace(std::make_pair(planned_listen_[i], port), endpoints_.size() - 1).first;
        }
        const std::size_t index = it == by_port.end() ? endpoints_.size() - 1 : it->second;
        if (endpoints_[index]->meters.empty())
            endpoints_[index]->first_meter = i;
        endpoints_[index]->meters.push_back(meters_[i].get());
        endpoint_of_.push_back(index);
    }
    const int inactivity_ms = config_.inactivity_timeout * 1000;
    for (std::size_t e = 0; e < endpoints_.size(); ++e) {
        Endpoint& ep = *endpoints_[e];
        std::size_t first = ep.first_meter;
        ep.server = std::make_unique<QTcpServer>();
        ep.server->setMaxPendingConnections(256);
        if (!ep.server->listen(QHostAddress(planned_listen_[first]), planned_ports_[first])) {
            error = QStringLiteral("cannot listen on %1:%2: %3")
                        .arg(planned_listen_[first])
                        .arg(planned_ports_[first])
                        .arg(ep.server->errorString());
            return false;
        }
        const bool wrapper = std::any_of(ep.meters.begin(), ep.meters.end(),
                                         [](const MeterModel* m) { return m->settings().wrapper; });
        if (wrapper && ep.meters.size() != 1) {
            error = QStringLiteral("wrapper: port %1 serves %2 meters; the wrapper tells only one apart")
                        .arg(planned_ports_[first])
                        .arg(ep.meters.size());
            return false;
        }
        QTcpServer* server = ep.server.get();
        const std::vector<MeterModel*> meters = ep.meters;
        connect(server, &QTcpServer::newConnection, this, [server, meters, inactivity_ms, wrapper]() {
            while (QTcpSocket* socket = server->nextPendingConnection()) {
                socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                if (log::enabled(log::Normal))
                    log::line("connection from " + socket->peerAddress().toString().toStdString() + ":" +
                              std::to_string(socket->peerPort()) + " on port " + std::to_string(server->serverPort()));
                auto* line = new LineConnection(socket, meters, kInterfaceTcp, inactivity_ms, true, server, wrapper);
                connect(line, &LineConnection::finished, line, &QObject::deleteLater);
            }
        });
    }
    return true;
}

bool Simulator::open_serial(QString& error)
{
    auto ep = std::make_unique<Endpoint>();
    for (auto& m : meters_) {
        ep->meters.push_back(m.get());
        endpoint_of_.push_back(0);
    }
    auto* port = new QSerialPort(config_.serial_device);
    port->setBaudRate(config_.baud);
    port->setDataBits(QSerialPort::Data8);
    port->setStopBits(config_.stop_bits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop);
    port->setParity(config_.parity == QLatin1String("even")  ? QSerialPort::EvenParity
                    : config_.parity == QLatin1String("odd") ? QSerialPort::OddParity
                                                             : QSerialPort::NoParity);
    if (!port->open(QIODevice::ReadWrite)) {
        error = QStringLiteral("cannot open %1: %2").arg(config_.serial_device, port->errorString());
        delete port;
        return false;
    }
    ep->serial = std::make_unique<LineConnection>(port, ep->meters, kInterfaceRs485, config_.inactivity_timeout * 1000, false);
    endpoints_.push_back(std::move(ep));
    return true;
}

bool Simulator::write_gray_list_file(QString& error) const
{
    if (config_.gray_list.isEmpty())
        return true;
    QString ip = config_.gray_list_ip;
    if (ip.isEmpty()) {
        const QHostAddress a(config_.listen);
        ip = (a == QHostAddress::AnyIPv4 || a == QHostAddress::Any) ? QStringLiteral("127.0.0.1") : config_.listen;
    }
    std::vector<GrayListEntry> entries;
    for (std::size_t i = 0; i < meters_.size(); ++i) {
        const MeterSettings& s = meters_[i]->settings();
        const dlms::Bytes& secret = meters_[i]->secret();
        entries.push_back(GrayListEntry{s.number, QString::fromUtf8(reinterpret_cast<const char*>(secret.data()), static_cast<int>(secret.size())),
                                        s.physical_address, ip_of(i, ip), port_of(i)});
        GrayListEntry& g = entries.back();
        if (s.authentication == dlms::Authentication::HighGmac)
            g.auth = QStringLiteral("high_gmac");
        if (s.security != dlms::SecurityPolicy::None)
            g.security = QString::fromLatin1(policy_name(s.security));
        if (s.authentication == dlms::Authentication::HighGmac || s.security != dlms::SecurityPolicy::None) {
            g.block_cipher_key = QString::fromStdString(s.keys.block_cipher_key.storage_hex());
            g.authentication_key = QString::fromStdString(s.keys.authentication_key.storage_hex());
            g.master_key = QString::fromStdString(s.master_key.storage_hex());
        }
        entries.back().wrapper = s.wrapper;
        entries.back().inbound = !config_.call_in.isEmpty();
        if (!config_.serial_device.isEmpty()) {
            GrayListEntry& e = entries.back();
            e.serial = true;
            e.baud = config_.baud;
            e.parity = config_.parity.isEmpty() ? QStringLiteral("none") : config_.parity;
            e.stop_bits = config_.stop_bits == 2 ? 2 : 1;
        }
    }
    if (!write_gray_list(config_.gray_list, entries, error))
        return false;
    log::line("gray list of " + std::to_string(entries.size()) + " meters written to " + config_.gray_list.toStdString());
    return true;
}

std::vector<std::string> Simulator::report() const
{
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < meters_.size(); ++i) {
        const MeterModel& m = *meters_[i];
        lines.push_back("meter " + std::to_string(m.number()) + " (port " + std::to_string(port_of(i)) + ", address " +
                        std::to_string(m.settings().physical_address) + "): " + m.counters().to_text());
    }
    return lines;
}

void Simulator::write_event_logs()
{
    if (config_.event_logs.isEmpty()) {
        log::warning_line("meter_simulator: no event_logs file configured; SIGUSR2 ignored");
        return;
    }
    QString error;
    if (!sim::write_event_logs(meters_, config_.event_logs, error)) {
        log::warning_line("meter_simulator: " + error.toStdString());
        return;
    }
    log::line("event logs of " + std::to_string(meters_.size()) + " meters written to "
              + config_.event_logs.toStdString());
}

void Simulator::log_report() const
{
    for (const std::string& l : report())
        log::line(l);
}

}  // namespace sim
