// The decoder reads the recorded payloads back, and refuses what is not a whole payload.
#include "test_support.h"
#include "uplink_text.h"
#include "varnok5_decoder.h"

namespace {
dlms::Bytes raw(const char* spaced_hex)
{
    const QByteArray b = bytes(spaced_hex);
    return dlms::Bytes(b.begin(), b.end());
}
} // namespace

TEST(PayloadDecoder, recorded_payloads)
{
    struct Case {
        const char* payload;
        const char* description;
    };
    const Case cases[] = {
        {"42 06 23 65 E1 ED 70 48 01 1D 00 00 00 05 DC 48 02 1D 00 00 00 00 00",
         "kind: 0x42 hour profile\nindex: 98 (head 3)\ntime: 1709305200 (2024-03-01 15:00:00 as UTC)\n"
         "1.0.1.29.0.255 = 1500\n1.0.2.29.0.255 = 0\n"},
        {"46 00 01 65 E1 ED 70 81 88 00 00 00 01 01 00 01 08 00 65 00 00 00 02",
         "kind: 0x46 month profile\nindex: 0 (head 1)\ntime: 1709305200 (2024-03-01 15:00:00 as UTC)\n"
         "1.0.1.8.0.255 = 1\n1.0.1.8.0.101 = 2\n"},
        {"4F 03 12 00 00 00 00 04 65 E1 ED 70 07 08 FC 00 0C",
         "kind: 0x4F event\nindex: 49 (head 2)\ntime: 1709305200 (2024-03-01 15:00:00 as UTC)\nlog: 0 (U)\n"
         "last cell: 4\nfields: 7 2300 12\n"},
        {"4F 01 12 05 00 00 00 09 65 E1 ED 70 03 01 02",
         "kind: 0x4F event\nindex: 17 (head 2)\ntime: 1709305200 (2024-03-01 15:00:00 as UTC)\nlog: 5 (Com)\n"
         "last cell: 9\nfields: 3 1 2\n"},
        {"4F 03 23 03 00 00 00 05 65 E1 ED 70 FF 2C",
         "kind: 0x4F event\nindex: 50 (head 3)\ntime: 1709305200 (2024-03-01 15:00:00 as UTC)\nlog: 3 (Prog)\n"
         "last cell: 5\nfields: -1 44\n"},
        // Past the end of a 32-bit time_t (armhf controllers), up to the last second a payload holds.
        {"42 06 23 80 00 00 00 48 01 1D 00 00 00 05 DC",
         "kind: 0x42 hour profile\nindex: 98 (head 3)\ntime: 2147483648 (2038-01-19 03:14:08 as UTC)\n"
         "1.0.1.29.0.255 = 1500\n"},
        {"42 06 23 FF FF FF FF 48 01 1D 00 00 00 05 DC",
         "kind: 0x42 hour profile\nindex: 98 (head 3)\ntime: 4294967295 (2106-02-07 06:28:15 as UTC)\n"
         "1.0.1.29.0.255 = 1500\n"},
        {"4F FF F5 01 00 00 00 0E 65 E1 ED 70 0E", // head does not follow the index
         "kind: 0x4F event\nindex: 4095 (head 5, expected 0)\ntime: 1709305200 (2024-03-01 15:00:00 as UTC)\n"
         "log: 1 (I)\nlast cell: 14\nfields: 14\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        DecodedVarnok5 decoded;
        ASSERT_EQ(decode_varnok5(raw(c.payload), decoded), DecodeStatus::Ok);
        EXPECT_EQ(describe_varnok5(decoded), c.description);
    }
}

TEST(PayloadDecoder, broken_payloads)
{
    struct Case {
        const char* payload;
        DecodeStatus status;
    };
    const Case cases[] = {
        {"", DecodeStatus::Empty},
        {"43 00 01 65 E1 ED 70", DecodeStatus::UnknownKind},
        {"42 06", DecodeStatus::Truncated},
        {"42 06 23 65 E1 ED", DecodeStatus::Truncated},
        {"42 06 23 65 E1 ED 70 48 01 1D", DecodeStatus::Truncated},        // OBIS cut short
        {"42 06 23 65 E1 ED 70 81 88 00 00", DecodeStatus::Truncated},      // value cut short
        {"42 06 23 65 E1 ED 70 01", DecodeStatus::Truncated},               // 6-byte OBIS cut short
        {"4F 00 01 01 00 00 00 0E 65 E1 ED 70", DecodeStatus::Truncated},   // no tail
        {"4F 00 01 00 00 00 00 0E 65 E1 ED 70 01 02", DecodeStatus::Truncated},
        {"4F 00 01 01 00 00 00 0E 65 E1 ED 70 0E 0E", DecodeStatus::TrailingBytes},
        {"4F 00 01 0A 00 00 00 0E 65 E1 ED 70 0E", DecodeStatus::UnknownLog},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        DecodedVarnok5 decoded;
        EXPECT_EQ(decode_varnok5(raw(c.payload), decoded), c.status);
    }
}

TEST(PayloadDecoder, uplink_json_and_hex_input)
{
    const std::string uplink =
        R"({"bs_tz":10800,"dl_mode":"CRX","dl_phy":"DL_PSK_FASTDL","hw_type":"zelkor1_stm","iterator":0,)"
        R"("last_dl_bs":60000,"last_dl_bs_aver_busyness":0,"last_dl_bs_busyness":0,"last_success_dl_ts":0,)"
        R"("modem_id":12345678,"msg_type":"ul_app","payload":"4F0001010000000E65E1ED700E",)"
        R"("phy":"UL_DBPSK_3200_PROT_D","protocol":"varnok5","rssi":-50,"snr":100,"station_id":60000,)"
        R"("time_detected":1709305300,"time_saved":1709305300})";
    UplinkInput input;
    std::string error;
    ASSERT_TRUE(read_uplink_or_hex(uplink, input, error)) << error;
    std::string text;
    EXPECT_TRUE(describe_uplink(input, text));
    EXPECT_EQ(text,
              "modem_id: 12345678\nprotocol: varnok5\nbs_tz: 10800\ntime_detected: 1709305300\n"
              "payload: 4F0001010000000E65E1ED700E\nkind: 0x4F event\nindex: 0 (head 1)\n"
              "time: 1709305200 (2024-03-01 15:00:00 as UTC)\ntime - bs_tz: 2024-03-01 12:00:00 as UTC\n"
              "log: 1 (I)\nlast cell: 14\nfields: 14\n");

    ASSERT_TRUE(read_uplink_or_hex(" 4f 00 01 01 00 00 00 0e 65 e1 ed 70 0e\n", input, error)) << error;
    EXPECT_FALSE(input.from_json);
    EXPECT_EQ(input.payload, raw("4F 00 01 01 00 00 00 0E 65 E1 ED 70 0E"));
}

TEST(PayloadDecoder, input_that_is_neither_uplink_nor_hex)
{
    const std::string too_long(kMaxInputChars + 1, '0');
    const std::string long_payload(2 * (kMaxPayloadBytes + 1), 'A');
    struct Case {
        std::string text;
        const char* error_start;
    };
    const Case cases[] = {
        {"", "empty payload"},
        {"4F0", "payload is not"},
        {"4G", "payload is not"},
        {"{", "not a JSON object"},
        {"[1,2]", "payload is not"},
        {"{\"payload\":12}", "no \"payload\""},
        {"{\"modem_id\":1}", "no \"payload\""},
        {"{\"payload\":\"4F0\"}", "payload is not"},
        {"{\"payload\":\"" + long_payload + "\"}", "payload longer"},
        {too_long, "input longer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        UplinkInput input;
        std::string error;
        EXPECT_FALSE(read_uplink_or_hex(c.text, input, error));
        EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << error;
    }
}

TEST(PayloadDecoder, odd_json_numbers_are_left_out)
{
    UplinkInput input;
    std::string error;
    ASSERT_TRUE(read_uplink_or_hex(R"({"payload":"4F0001010000000E65E1ED700E","modem_id":1.5,"bs_tz":"x","time_detected":1e300})",
                                   input, error));
    EXPECT_FALSE(input.modem_id);
    EXPECT_FALSE(input.bs_tz);
    EXPECT_FALSE(input.time_detected);
}
