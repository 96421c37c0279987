// What the gray-list reader reports about entries it has to fill in, one row per kind of entry.
#include "gray_list_xml.h"

#include <gtest/gtest.h>

namespace {
struct EntryCase {
    const char* name;
    const char* attributes; // of the one <meter> element, on line 2
    QStringList problems;
};

TEST(GrayListXml, each_entry_the_reader_fills_in_is_reported_with_its_line_and_read_as_without_reporting)
{
    const EntryCase cases[] = {
        {"tcp meter", R"(meter_id="12345678" password="pw" meter_address="17" ip="10.0.0.5" port="4059")", {}},
        {"serial meter without ip and port",
         R"(meter_id="12345679" password="pw" meter_address="18" ip="" port="0" channel="rs485" baud="19200" parity="even" stop_bits="2")",
         {}},
        {"serial meter with the defaults left out",
         R"(meter_id="12345679" password="pw" meter_address="18" channel="rs485")", {}},
        {"no meter number", R"(password="pw" meter_address="17" ip="h" port="1")",
         {R"(line 2: meter_id="" is not a meter number)"}},
        {"meter number 0", R"(meter_id="0" password="pw" meter_address="17" ip="h" port="1")",
         {R"(line 2: meter_id="0" is not a meter number)"}},
        {"negative meter number", R"(meter_id="-5" password="pw" meter_address="17" ip="h" port="1")",
         {R"(line 2: meter_id="-5" is not a meter number)"}},
        {"address that is no number", R"(meter_id="7" password="pw" meter_address="x" ip="h" port="1")",
         {R"(line 2: meter_address="x" is not an HDLC address)"}},
        {"no password", R"(meter_id="7" meter_address="17" ip="h" port="1")", {"line 2: no password"}},
        {"tcp meter without ip and port", R"(meter_id="7" password="pw" meter_address="17" port="0")",
         {"line 2: no ip address", R"(line 2: port="0" is not a TCP port)"}},
        {"port beyond 16 bits", R"(meter_id="7" password="pw" meter_address="17" ip="h" port="65536")",
         {R"(line 2: port="65536" is not a TCP port)"}},
        {"unknown channel", R"(meter_id="7" password="pw" meter_address="17" ip="h" port="1" channel="rs232")",
         {R"(line 2: channel="rs232" is not a known channel; the meter is reached over TCP)"}},
        {"unusable serial values",
         R"(meter_id="7" password="pw" meter_address="17" channel="rs485" baud="1234" parity="mark" stop_bits="3")",
         {R"(line 2: baud="1234" is not usable; the default is used)",
          R"(line 2: parity="mark" is not usable; the default is used)",
          R"(line 2: stop_bits="3" is not usable; the default is used)"}},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray text =
            QByteArray("<gray_list_meters>\n<meter ") + c.attributes + "/>\n</gray_list_meters>\n";
        GrayList reported;
        QStringList problems;
        ASSERT_TRUE(parse_gray_list_xml(text, reported, &problems));
        EXPECT_EQ(problems, c.problems) << problems.join('\n').toStdString();
        GrayList plain;
        ASSERT_TRUE(parse_gray_list_xml(text, plain));
        ASSERT_EQ(plain.size(), 1u);
        ASSERT_EQ(reported.size(), 1u);
        const GrayListParameters& a = plain.begin()->second;
        const GrayListParameters& b = reported.begin()->second;
        EXPECT_EQ(a.meter_id, b.meter_id);
        EXPECT_EQ(a.port, b.port);
        EXPECT_EQ(a.baud, b.baud);
        EXPECT_EQ(a.serial, b.serial);
    }
}

TEST(GrayListXml, a_repeated_number_is_reported_and_the_first_entry_kept)
{
    const QByteArray text = "<gray_list_meters>\n"
                            "<meter meter_id=\"7\" password=\"first\" meter_address=\"1\" ip=\"h\" port=\"1\"/>\n"
                            "<meter meter_id=\"8\" password=\"pw\" meter_address=\"2\" ip=\"h\" port=\"1\"/>\n"
                            "<meter meter_id=\"7\" password=\"second\" meter_address=\"3\" ip=\"h\" port=\"1\"/>\n"
                            "</gray_list_meters>\n";
    GrayList list;
    QStringList problems;
    ASSERT_TRUE(parse_gray_list_xml(text, list, &problems));
    EXPECT_EQ(problems, QStringList{"line 4: meter 7 is listed again (first on line 2); that first entry is used"});
    ASSERT_EQ(list.count(7), 1u);
    EXPECT_EQ(list.at(7).password, "first");
}

TEST(GrayListXml, text_that_is_not_a_gray_list_is_one_problem_with_its_line)
{
    const QByteArray cases[] = {"<gray_list_meters>\n<meter meter_id=\"7\"", "", "<a>\n</b>"};
    for (const QByteArray& text : cases) {
        SCOPED_TRACE(text.toStdString());
        GrayList list;
        QStringList problems;
        EXPECT_FALSE(parse_gray_list_xml(text, list, &problems));
        ASSERT_EQ(problems.size(), 1);
        EXPECT_TRUE(problems[0].contains("not well-formed XML")) << problems[0].toStdString();
        EXPECT_TRUE(list.empty());
    }
}
} // namespace
