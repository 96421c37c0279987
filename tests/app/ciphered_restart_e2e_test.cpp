// A ciphered meter refuses every invocation counter it has seen: its hour rows keep arriving
// across a restart of the service only because the counters go on from where they were reserved.
#include "no_loss_fixture.h"

#include <gtest/gtest.h>

namespace {
constexpr uint32_t kCipheredMeter = 31000002;
} // namespace

class CipheredRestart : public NoLossEndToEndTest {
protected:
    void SetUp() override
    {
        NoLossEndToEndTest::SetUp();
        start_ = hour_of(start_).addSecs(2 * 60);
    }

    std::size_t hour_rows_of_meter()
    {
        read_uplinks();
        return hour_times(kCipheredMeter).size();
    }
};

TEST_F(CipheredRestart, hour_rows_keep_arriving_after_a_restart_of_the_service)
{
    ASSERT_TRUE(write_file(path("meter_keys"), "block_cipher_key=000102030405060708090A0B0C0D0E0F\n"
                                               "authentication_key=D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF\n"));
    QFile::setPermissions(path("meter_keys"), QFile::ReadOwner | QFile::WriteOwner);
    const QJsonArray fleet{QJsonObject{{"number", static_cast<qint64>(kCipheredMeter)},
                                       {"auth", "high_gmac"},
                                       {"security", "authenticated_encrypted"}}};
    const QString title = QStringLiteral("[uspd_params]\nsystem_title=4B4B4B0000000001\n");
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_NO_FATAL_FAILURE(start_fast_simulator({{"meter_list", fleet}, {"key_file", path("meter_keys")}}));
    ASSERT_NO_FATAL_FAILURE(start_fast_service(title));

    // Two hourly polls, then a restart, then two more.
    ASSERT_TRUE(wait_until([&] { return hour_rows_of_meter() >= 3; }, real_ms_until(sim_now().addSecs(2 * 3600))))
        << diagnostics();
    service_.stop();
    const std::size_t before = hour_rows_of_meter();
    ASSERT_NO_FATAL_FAILURE(start_fast_service(title));
    EXPECT_TRUE(wait_until([&] { return hour_rows_of_meter() >= before + 2; },
                           real_ms_until(sim_now().addSecs(2 * 3600 + 600))))
        << before << " rows before the restart\n"
        << diagnostics();

    // Every association after the restart was taken: no counter was offered twice.
    const QByteArray log = read_file("simulator.out");
    EXPECT_FALSE(log.contains("refused")) << diagnostics();
    EXPECT_GE(log.count("AARQ high_gmac from client 48"), 4) << diagnostics();
}
