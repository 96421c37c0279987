// The JSON uplink around each payload and its routing key.
#include "clock.h"
#include "test_support.h"
#include "varnok5_sender.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {
const char kPrefix[] = "none.0.ul.zelkor1_stm.varnok5.";

struct Sent {
    QByteArray json;
    QString routing_key;
};

class SenderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_log_capture();
        clear_captured_logs();
        clock.set(QDateTime::fromSecsSinceEpoch(1709305300));
        sender.set_routing_key(QString::fromLatin1(kPrefix));
        sender.set_time_zone(10800);
        QObject::connect(&sender, &Varnok5Sender::send_json_to_rabbit,
                         [this](const QByteArray& json, const QString& key) { sent.push_back({json, key}); });
    }

    ManualClock clock;
    Varnok5Sender sender{nullptr, clock};
    std::vector<Sent> sent;
};
} // namespace

TEST_F(SenderTest, uplink_text_is_exact)
{
    sender.send_varnok5("12345678", bytes("4F 00 01 01 00 00 00 0E 65 E1 ED 70 0E"));
    ASSERT_EQ(sent.size(), 1u);
    const char expected[] =
        R"({"bs_tz":10800,"dl_mode":"CRX","dl_phy":"DL_PSK_FASTDL","hw_type":"zelkor1_stm","iterator":0,)"
        R"("last_dl_bs":60000,"last_dl_bs_aver_busyness":0,"last_dl_bs_busyness":0,"last_success_dl_ts":0,)"
        R"("modem_id":12345678,"msg_type":"ul_app","payload":"4F0001010000000E65E1ED700E",)"
        R"("phy":"UL_DBPSK_3200_PROT_D","protocol":"varnok5","rssi":-50,"snr":100,"station_id":60000,)"
        R"("time_detected":1709305300,"time_saved":1709305300})";
    EXPECT_EQ(sent[0].json.toStdString(), expected);
    EXPECT_EQ(sent[0].routing_key.toStdString(), "none.0.ul.zelkor1_stm.varnok5.12345678");
    EXPECT_EQ(captured_logs(),
              std::vector<std::string>{std::string("DEBUG: Sending varnok5 for meter: 12345678 vk5 json: ") + expected});

    // What a consumer's parser sees: an object of 19 members, sorted, compact.
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(sent[0].json, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError);
    EXPECT_EQ(doc.object().size(), 19);
    EXPECT_EQ(doc.toJson(QJsonDocument::Compact), sent[0].json);
}

TEST_F(SenderTest, fields_that_vary_with_meter_payload_offset_and_time)
{
    struct Case {
        const char* meter;
        const char* payload;
        int offset;
        qint64 now;
        const char* prefix;
        const char* expect_part;
        const char* routing_key;
    };
    const Case cases[] = {
        {"12345678", "0A FF", 10800, 1709305300, kPrefix, R"("payload":"0AFF")", "none.0.ul.zelkor1_stm.varnok5.12345678"},
        // The offset goes to bs_tz only; both times stay the host's epoch seconds.
        {"7", "42", -3600, 1709305301, kPrefix,
         R"("bs_tz":-3600,)", "none.0.ul.zelkor1_stm.varnok5.7"},
        {"7", "42", 0, 1709305301, kPrefix, R"("time_detected":1709305301,"time_saved":1709305301})", nullptr},
        {"2147483647", "42", 0, 0, "", R"("modem_id":2147483647,)", "2147483647"},
        {"0", "42", 0, 0, "", R"("modem_id":0,)", "0"},
        // A meter text is read up to its first character that is no digit; the key keeps it whole.
        {"123abc", "42", 0, 0, "p.", R"("modem_id":123,)", "p.123abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.meter);
        sent.clear();
        sender.set_time_zone(c.offset);
        sender.set_routing_key(QString::fromLatin1(c.prefix));
        clock.set(QDateTime::fromSecsSinceEpoch(c.now));
        sender.send_varnok5(c.meter, bytes(c.payload));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_NE(sent[0].json.indexOf(c.expect_part), -1) << sent[0].json.toStdString();
        if (c.routing_key) {
            EXPECT_EQ(sent[0].routing_key.toStdString(), c.routing_key);
        }
    }
}

TEST_F(SenderTest, meter_number_outside_signed_32_bits_is_dropped_with_a_warning)
{
    for (const char* meter_id : {"2147483648", "4294967295", "99999999999", "", "abc"}) {
        SCOPED_TRACE(meter_id);
        clear_captured_logs();
        sender.send_varnok5(meter_id, bytes("42 00 01"));
        EXPECT_TRUE(sent.empty());
        ASSERT_EQ(captured_logs().size(), 1u);
        EXPECT_EQ(captured_logs()[0],
                  std::string("WARNING: Meter number does not fit the signed 32-bit modem_id, payload dropped. Meter: ")
                      + meter_id + " payload: 420001");
    }
}
