#pragma once
// The whole simulator: the meters, their TCP ports or serial line, the gray list it writes and
// the counters it reports. Runs on the caller's Qt event loop; tests run it in-process.
#include <QObject>
#include <memory>

#include "sim_config.h"

class QTcpServer;

namespace sim {

class Simulator : public QObject {
    Q_OBJECT
public:
    explicit Simulator(SimulatorConfig config, QObject* parent = nullptr);
    ~Simulator() override;

    // Builds the meters, opens the ports (or the serial line) and writes the gray list.
    [[nodiscard]] bool start(QString& error);
    void stop();

    const SimulatorConfig& config() const { return config_; }
    SimClock& clock() { return *clock_; }
    std::size_t meter_count() const { return meters_.size(); }
    MeterModel& meter(std::size_t i) { return *meters_[i]; }
    MeterModel* find_meter(uint32_t number);
    uint16_t port_of(std::size_t i) const;  // the port really listened on (0 on a serial line)
    // One line per meter with its counters.
    std::vector<std::string> report() const;
    void log_report() const;
    // Writes every meter's event logs to the configured file (see sim_event_dump.h).
    void write_event_logs();

private:
    struct Endpoint;
    QString ip_of(std::size_t i, const QString& common) const;  // the gray list's address of meter i
    bool listen_tcp(QString& error);
    bool open_serial(QString& error);
    bool write_gray_list_file(QString& error) const;
    bool call_in(QString& error);

    SimulatorConfig config_;
    std::unique_ptr<SimClock> clock_;
    std::vector<std::unique_ptr<MeterModel>> meters_;
    std::vector<uint16_t> planned_ports_;
    std::vector<QString> planned_listen_;  // each meter's address
    std::vector<std::size_t> endpoint_of_;  // meter index -> endpoint index
    std::vector<std::unique_ptr<Endpoint>> endpoints_;
    std::vector<std::unique_ptr<QObject>> callers_;  // with --call-in, one per meter
};

}  // namespace sim
