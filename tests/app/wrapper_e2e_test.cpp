// A meter with the TCP wrapper beside one with HDLC, both reached through the gray list the
// simulator writes: their hour rows arrive through the real broker.
#include "e2e_fixture.h"

#include <gtest/gtest.h>

TEST_F(ServiceEndToEndTest, hour_rows_of_an_hdlc_and_a_wrapper_meter_arrive_through_the_broker)
{
    const QJsonArray fleet{QJsonObject{{"number", 31000011}}, QJsonObject{{"number", 31000012}, {"wrapper", true}}};
    ASSERT_NO_FATAL_FAILURE(start_simulator({{"meter_list", fleet}}));
    EXPECT_EQ(read_file("gray_list.xml").count("channel=\"wrapper\""), 1) << read_file("gray_list.xml").constData();
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_NO_FATAL_FAILURE(start_service());

    const auto both_read = [&] {
        read_uplinks();
        const auto rows = hour_rows();
        for (const char* meter : {"31000011", "31000012"}) {
            const auto it = rows.find(meter);
            if (it == rows.end() || it->second.size() < 2)
                return false;
        }
        return service_log_contains("All meters requested");
    };
    ASSERT_TRUE(wait_until(both_read, kWaitMs)) << uplinks_.size() << " uplinks so far\n" << diagnostics();
    // The wrapper meter was never asked for an HDLC link.
    EXPECT_TRUE(simulator_log_contains("meter 31000012: AARQ high from client 48: accepted")) << diagnostics();
    EXPECT_FALSE(simulator_log_contains("meter 31000012: link up")) << diagnostics();
}
