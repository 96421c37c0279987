#include "sim_fixture.h"

#include "sim_log.h"

#include <string>

SimulatedMeters::SimulatedMeters(std::vector<SimMeter> meters, uint16_t max_info, QString serial_device,
                                 QString listen, bool wrapper)
    : listen_(std::move(listen)), wrapper_(wrapper)
{
    sim::SimulatorConfig config;
    config.first_port = 0;  // a free port per meter
    config.listen = listen_;
    config.serial_device = std::move(serial_device);
    config.max_info = max_info;
    config.wrapper = wrapper;
    config.speed = 0;  // time stands still: what the meters hold does not change under a test
    (void)sim::parse_start_time(QStringLiteral("2024-03-15T12:17:45"), config.start_time);
    config.history_days = 3;
    config.log_level = 0;
    (void)dlms::SecretKey::from_hex(kSimBlockCipherKey, config.keys.block_cipher_key);
    (void)dlms::SecretKey::from_hex(kSimAuthenticationKey, config.keys.authentication_key);
    (void)dlms::SecretKey::from_hex(kSimMasterKey, config.master_key);
    for (const SimMeter& m : meters) {
        sim::MeterOverride o;
        o.number = m.number;
        if (m.address != 0)
            o.address = m.address;
        o.authentication = m.authentication;
        o.password = m.password;
        o.faults = m.faults;
        o.security = m.security;
        config.meter_list.push_back(o);
    }
    sim::log::set_level(0);
    simulator_ = std::make_unique<sim::Simulator>(std::move(config));
}

SimMeter ciphered_meter(uint32_t number, dlms::SecurityPolicy policy)
{
    SimMeter m(number, 0, dlms::Authentication::HighGmac);
    m.security = policy;
    return m;
}

bool SimulatedMeters::start()
{
    return simulator_->start(error_);
}

std::string SimulatedMeters::address(std::size_t i) const
{
    return std::to_string(simulator_->meter(i).settings().physical_address);
}

DeviceDescription SimulatedMeters::device(std::size_t i) const
{
    Channel channel;
    channel.connection_type =
        static_cast<uint8_t>(wrapper_ ? ConnectionTypeMeter::TCP_WRAPPER : ConnectionTypeMeter::TCP_HDLC);
    channel.physical_address = address(i);
    channel.parameters = listen_.toStdString() + ":" + std::to_string(simulator_->port_of(i));
    return DeviceDescription{std::to_string(simulator_->meter(i).number()), {channel}};
}

sim::FaultSpec fault(sim::FaultKind kind, uint32_t from, uint32_t count, uint32_t delay_ms)
{
    sim::FaultSpec f;
    f.kind = kind;
    f.from = from;
    f.count = count;
    f.delay_ms = delay_ms;
    return f;
}
