// A ciphered meter (HLS-GMAC, authenticated and encrypted) and a plain one in one gray list: hour
// rows of both arrive, and the keys stay in the owner-only gray list and nowhere else.
#include "e2e_fixture.h"

#include <gtest/gtest.h>

namespace {
constexpr uint32_t kPlain = 31000001;
constexpr uint32_t kCiphered = 31000002;
const char kGuek[] = "000102030405060708090A0B0C0D0E0F";
const char kAk[] = "D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF";
} // namespace

TEST_F(ServiceEndToEndTest, hour_rows_of_a_ciphered_and_a_plain_meter_arrive_and_no_log_shows_a_key)
{
    ASSERT_TRUE(write_file(path("meter_keys"), QByteArray("block_cipher_key=") + kGuek + "\nauthentication_key=" + kAk
                                                   + "\n"));
    QFile::setPermissions(path("meter_keys"), QFile::ReadOwner | QFile::WriteOwner);
    const QJsonArray fleet{QJsonObject{{"number", static_cast<qint64>(kPlain)}},
                           QJsonObject{{"number", static_cast<qint64>(kCiphered)},
                                       {"auth", "high_gmac"},
                                       {"security", "authenticated_encrypted"}}};
    ASSERT_NO_FATAL_FAILURE(start_simulator({{"meter_list", fleet}, {"key_file", path("meter_keys")}}));
    const QByteArray gray_list = read_file("gray_list.xml");
    ASSERT_TRUE(gray_list.contains("security=\"authenticated_encrypted\"")) << gray_list.constData();
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_NO_FATAL_FAILURE(start_service("[uspd_params]\nsystem_title=4B4B4B0000000001\n"));

    const bool both_arrived = wait_until(
        [&] {
            read_uplinks();
            return every_meter_sent("hour profile", 2, {kPlain, kCiphered})
                   && service_log_contains("All meters requested");
        },
        kWaitMs);
    ASSERT_TRUE(both_arrived) << uplinks_.size() << " uplinks so far\n" << diagnostics();
    EXPECT_EQ(service_->state(), QProcess::Running) << diagnostics();
    for (const auto& [meter, rows] : hour_rows()) {
        SCOPED_TRACE("meter " + meter);
        for (const Uplink* u : rows)
            ASSERT_EQ(u->decoded.columns.size(), 4u) << describe_varnok5(u->decoded);
    }
    // The meter saw the ciphered association, with our title.
    EXPECT_TRUE(simulator_log_contains("AARQ high_gmac from client 48")) << diagnostics();

    // Keys live in the gray list (owner-only) and nowhere in what the processes wrote.
    EXPECT_EQ(QFile::permissions(path("gray_list.xml")) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    for (const char* log : {"service.out", "simulator.out"}) {
        const QByteArray text = read_file(log).toUpper();
        EXPECT_FALSE(text.contains(kGuek)) << log;
        EXPECT_FALSE(text.contains(kAk)) << log;
        EXPECT_FALSE(text.contains("00 01 02 03 04 05 06 07 08 09 0A 0B")) << log;
    }
}
