#pragma once
// Simulated meters served in this process on loopback TCP ports (or one serial line), as the
// service meets real ones.
#include "records.h"
#include "sim_simulator.h"

#include <memory>
#include <vector>

struct SimMeter {
    SimMeter(uint32_t number_, uint16_t address_ = 0, dlms::Authentication authentication_ = dlms::Authentication::High,
             QByteArray password_ = "12345678", std::vector<sim::FaultSpec> faults_ = {})
        : number(number_), address(address_), authentication(authentication_), password(std::move(password_)),
          faults(std::move(faults_))
    {
    }

    uint32_t number;
    uint16_t address;  // 0: from the number, as the service computes it
    dlms::Authentication authentication;
    QByteArray password;
    std::vector<sim::FaultSpec> faults;
    dlms::SecurityPolicy security = dlms::SecurityPolicy::None;  // keys: kSimBlockCipherKey, kSimAuthenticationKey
};

// The keys of every simulated meter here (used by the ciphered ones).
constexpr char kSimBlockCipherKey[] = "000102030405060708090A0B0C0D0E0F";
constexpr char kSimAuthenticationKey[] = "D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF";
constexpr char kSimMasterKey[] = "00112233445566778899AABBCCDDEEFF";  // wraps keys in a key transfer
SimMeter ciphered_meter(uint32_t number, dlms::SecurityPolicy policy = dlms::SecurityPolicy::AuthenticatedEncrypted);

class SimulatedMeters {
public:
    // `wrapper`: every meter speaks the TCP wrapper on its own port, and device() says so.
    explicit SimulatedMeters(std::vector<SimMeter> meters, uint16_t max_info = 110, QString serial_device = {},
                             QString listen = QStringLiteral("127.0.0.1"), bool wrapper = false);
    [[nodiscard]] bool start();
    QString error() const { return error_; }

    DeviceDescription device(std::size_t i) const;  // the TCP channel the task builder would make
    std::string address(std::size_t i) const;
    uint16_t port(std::size_t i) const { return simulator_->port_of(i); }
    sim::MeterModel& model(std::size_t i) { return simulator_->meter(i); }

private:
    std::unique_ptr<sim::Simulator> simulator_;
    QString listen_;
    bool wrapper_;
    QString error_;
};

sim::FaultSpec fault(sim::FaultKind kind, uint32_t from, uint32_t count = 0, uint32_t delay_ms = 1000);
