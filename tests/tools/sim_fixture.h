#pragma once
// An in-process simulator on free loopback ports, with frozen simulated time.
#include <gtest/gtest.h>

#include "dlms/error.h"
#include "sim_client.h"
#include "sim_simulator.h"

namespace sim_test {

inline sim::SimulatorConfig test_config(int meters = 1)
{
    sim::SimulatorConfig c;
    c.meters = meters;
    c.first_port = 0;
    c.start_time = sim::from_civil(sim::Civil{2024, 3, 1, 12, 30, 0});
    c.speed = 0;  // time moves only with clock().advance()
    c.seed = 7;
    c.history_days = 10;
    c.password = "12345678";
    c.log_level = 0;
    return c;
}

class SimTest : public ::testing::Test {
protected:
    void start(const sim::SimulatorConfig& c)
    {
        sim_ = std::make_unique<sim::Simulator>(c);
        QString error;
        ASSERT_TRUE(sim_->start(error)) << error.toStdString();
    }
    uint16_t port(std::size_t i = 0) const { return sim_->port_of(i); }
    uint16_t address(std::size_t i = 0) const { return sim_->meter(i).settings().physical_address; }
    std::unique_ptr<SimClient> client(dlms::Authentication auth = dlms::Authentication::High,
                                      const char* password = "12345678", std::size_t meter = 0)
    {
        return std::make_unique<SimClient>(SimClient::settings(address(meter), auth, password));
    }
    // A client with the association open, or a failed test.
    std::unique_ptr<SimClient> open_client(std::size_t meter = 0)
    {
        auto c = client(dlms::Authentication::High, "12345678", meter);
        const int rc = c->open(port(meter));
        EXPECT_EQ(rc, 0) << dlms::error_message(rc);
        return c;
    }

    std::unique_ptr<sim::Simulator> sim_;
};

}  // namespace sim_test
