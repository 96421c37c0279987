// "get_gray_list", "set_gray_list" and "delete_from_gray_list" on a real "gray_list.xml".
#include "command_fixture.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <map>

namespace {
const QByteArray kThreeMeters = R"(<!DOCTYPE gray_list_meters>
<gray_list_meters>
 <meter meter_id="1" password="pw-1" meter_address="0" ip="10.0.0.1" port="8001"/>
 <meter meter_id="2" password="pw-2" meter_address="22" ip="10.0.0.2" port="8002"/>
 <meter meter_id="3" password="pw-3" meter_address="33" ip="10.0.0.3" port="8003"/>
</gray_list_meters>
)";

std::string describe(const GrayListParameters& m)
{
    return std::to_string(m.meter_id) + " [" + m.password + "] " + std::to_string(m.meter_address) + " [" + m.ip
        + "] " + std::to_string(m.port);
}

// The list as sorted text lines, for comparisons with a readable diff.
std::map<uint32_t, std::string> described(const GrayList& list)
{
    std::map<uint32_t, std::string> result;
    for (const auto& entry : list)
        result[entry.first] = describe(entry.second);
    return result;
}

std::map<uint32_t, std::string> described_file()
{
    GrayMeterListSettings reloaded;
    return described(reloaded.get_gray_list_meters());
}

QJsonObject set_gray_list_request(const char* entries)
{
    return json((std::string(R"({"msg_type":"set_gray_list","sender":"k","cmd_id":"g","data":{"data":{"gray_list_meters":)")
                 + entries + "}}}")
                    .c_str());
}

QJsonObject delete_request(const char* meters)
{
    return json((std::string(R"({"msg_type":"delete_from_gray_list","sender":"k","cmd_id":"d","data":{"data":{"gray_list_meters":)")
                 + meters + "}}}")
                    .c_str());
}

const QByteArray kResultTrue = R"({"cmd_id":"g","data":{"result":true},"msg_type":"response"})";

std::vector<std::string> warnings_in(const std::vector<std::string>& lines)
{
    std::vector<std::string> warnings;
    for (const std::string& line : lines) {
        if (line.rfind("WARNING: ", 0) == 0)
            warnings.push_back(line);
    }
    return warnings;
}
} // namespace

TEST_F(CommandTest, get_gray_list_reports_every_entry_with_numbers_as_stored)
{
    write_file("gray_list.xml", R"(<!DOCTYPE gray_list_meters>
<gray_list_meters>
 <meter meter_id="4294967295" password="p&amp;&quot;w" meter_address="3000000000" ip="meter.local" port="65535"/>
 <meter meter_id="12" password="" meter_address="0" ip="" port="0"/>
</gray_list_meters>
)");
    send(QByteArray(R"({"msg_type":"get_gray_list","sender":"k","cmd_id":"1"})"));
    ASSERT_EQ(replies_->size(), 1);
    std::map<double, QJsonObject> by_id;
    for (const QJsonValue& entry : reply_data().toObject().value("gray_list_meters").toArray())
        by_id[entry.toObject().value("modem_id").toDouble()] = entry.toObject();
    ASSERT_EQ(by_id.size(), 2u);
    EXPECT_EQ(by_id[4294967295.0],
              json(R"({"modem_id":4294967295,"password":"p&\"w","meter_address":3000000000,"ip":"meter.local","port":65535})"));
    EXPECT_EQ(by_id[12], json(R"({"modem_id":12,"password":"","meter_address":0,"ip":"","port":0})"));
    EXPECT_TRUE(reply_bytes().contains(R"("modem_id":4294967295,)")) << reply_bytes().toStdString();
}

TEST_F(CommandTest, get_gray_list_of_an_empty_list_is_exact)
{
    send(QByteArray(R"({"msg_type":"get_gray_list","sender":"k","cmd_id":"1"})"));
    EXPECT_EQ(reply_bytes(), QByteArray(R"({"cmd_id":"1","data":{"gray_list_meters":[]},"msg_type":"response"})"));
}

TEST_F(CommandTest, set_gray_list_overwrites_named_meters_keeps_the_rest_and_rebuilds_before_replying)
{
    write_file("gray_list.xml", kThreeMeters);
    send(set_gray_list_request(
        R"([{"modem_id":2,"password":"new-2","meter_address":222,"ip":"192.168.1.2","port":502},
            {"modem_id":9,"password":"pw-9","meter_address":0,"ip":"192.168.1.9","port":503}])"));
    const std::map<uint32_t, std::string> expected{{1, "1 [pw-1] 0 [10.0.0.1] 8001"},
                                                   {2, "2 [new-2] 222 [192.168.1.2] 502"},
                                                   {3, "3 [pw-3] 33 [10.0.0.3] 8003"},
                                                   {9, "9 [pw-9] 0 [192.168.1.9] 503"}};
    EXPECT_EQ(described(gray_list_->get_gray_list_meters()), expected);
    EXPECT_EQ(described_file(), expected);
    EXPECT_EQ(gray_changed_->size(), 1);
    ASSERT_EQ(replies_->size(), 1);
    EXPECT_EQ(reply_bytes(), kResultTrue);
    EXPECT_EQ(meters_at_reply_, 4u); // the task builder had rebuilt for all four meters
}

TEST_F(CommandTest, set_gray_list_with_an_empty_array_still_saves_signals_and_replies)
{
    QFile::remove(dir_.filePath("gray_list.xml"));
    send(set_gray_list_request("[]"));
    EXPECT_TRUE(gray_list_->get_gray_list_meters().empty());
    EXPECT_TRUE(QFile::exists(dir_.filePath("gray_list.xml"))); // saved even though nothing changed
    EXPECT_EQ(gray_changed_->size(), 1);
    EXPECT_EQ(reply_bytes(), kResultTrue);
}

// Every refusal leaves the file, the meters in force and the engine as they were, and says why.
TEST_F(CommandTest, gray_list_commands_refuse_what_they_cannot_store_exactly)
{
    struct Case {
        const char* name;
        std::string message;
        const char* errors;
    };
    const auto set = [](const char* entries) {
        return std::string(R"({"msg_type":"set_gray_list","sender":"k","cmd_id":"g","data":{"data":{"gray_list_meters":)")
            + entries + "}}}";
    };
    const auto del = [](const char* ids) {
        return std::string(R"({"msg_type":"delete_from_gray_list","sender":"k","cmd_id":"g","data":{"data":{"gray_list_meters":)")
            + ids + "}}}";
    };
    const Case cases[] = {
        // The array itself.
        {"no data", R"({"msg_type":"set_gray_list","sender":"k","cmd_id":"g"})",
         "data.data: missing or not an object"},
        {"array under another name", R"({"msg_type":"set_gray_list","sender":"k","cmd_id":"g","data":{"meters":[]}})",
         "data.data: missing or not an object"},
        {"array not an array",
         R"({"msg_type":"set_gray_list","sender":"k","cmd_id":"g","data":{"data":{"gray_list_meters":{"modem_id":5}}}})",
         "data.data.gray_list_meters: missing or not an array"},
        {"entry not an object", set("[42]"), "entry 0: a number, not an object"},
        // modem_id
        {"id missing", set(R"([{"password":"pw","ip":"h","port":1}])"), "entry 0 modem_id: missing"},
        {"id as text", set(R"([{"modem_id":"42","password":"pw","ip":"h","port":1}])"),
         "entry 0 (modem_id \"42\") modem_id: a string, not a whole number"},
        {"id with fraction", set(R"([{"modem_id":42.5,"password":"pw","ip":"h","port":1}])"),
         "entry 0 (modem_id 42.5) modem_id: 42.5 is not a whole number"},
        {"id 0", set(R"([{"modem_id":0,"password":"pw","ip":"h","port":1}])"),
         "entry 0 (modem_id 0) modem_id: 0 is out of range 1..4294967295"},
        {"negative id", set(R"([{"modem_id":-1,"password":"pw","ip":"h","port":1}])"),
         "entry 0 (modem_id -1) modem_id: -1 is out of range 1..4294967295"},
        {"id beyond 32 bits", set(R"([{"modem_id":4294967296,"password":"pw","ip":"h","port":1}])"),
         "entry 0 (modem_id 4294967296) modem_id: 4294967296 is out of range 1..4294967295"},
        // port
        {"port beyond 16 bits", set(R"([{"modem_id":5,"password":"pw","ip":"h","port":99999}])"),
         "entry 0 (modem_id 5) port: 99999 is out of range 1..65535"},
        {"port 0", set(R"([{"modem_id":5,"password":"pw","ip":"h","port":0}])"),
         "entry 0 (modem_id 5) port: 0 is out of range 1..65535"},
        {"port as text", set(R"([{"modem_id":5,"password":"pw","ip":"h","port":"80"}])"),
         "entry 0 (modem_id 5) port: a string, not a whole number"},
        {"port missing", set(R"([{"modem_id":5,"password":"pw","ip":"h"}])"), "entry 0 (modem_id 5) port: missing"},
        // meter_address
        {"negative address", set(R"([{"modem_id":5,"password":"pw","ip":"h","port":1,"meter_address":-5}])"),
         "entry 0 (modem_id 5) meter_address: -5 is out of range 0..16383"},
        {"address beyond HDLC", set(R"([{"modem_id":5,"password":"pw","ip":"h","port":1,"meter_address":16384}])"),
         "entry 0 (modem_id 5) meter_address: 16384 is out of range 0..16383"},
        {"address as null", set(R"([{"modem_id":5,"password":"pw","ip":"h","port":1,"meter_address":null}])"),
         "entry 0 (modem_id 5) meter_address: null, not a whole number"},
        // ip
        {"ip not an address", set(R"([{"modem_id":5,"password":"pw","ip":"not an ip","port":1}])"),
         "entry 0 (modem_id 5) ip: \"not an ip\" is no IP address or host name"},
        {"ip a mistyped IPv4", set(R"([{"modem_id":5,"password":"pw","ip":"10.0.0.256","port":1}])"),
         "entry 0 (modem_id 5) ip: \"10.0.0.256\" is no IP address or host name"},
        {"ip empty", set(R"([{"modem_id":5,"password":"pw","ip":"","port":1}])"),
         "entry 0 (modem_id 5) ip: \"\" is no IP address or host name"},
        {"ip as number", set(R"([{"modem_id":5,"password":"pw","ip":1,"port":1}])"),
         "entry 0 (modem_id 5) ip: a number, not text"},
        // password
        {"password as number", set(R"([{"modem_id":5,"password":123,"ip":"h","port":1}])"),
         "entry 0 (modem_id 5) password: a number, not text"},
        {"password missing", set(R"([{"modem_id":5,"ip":"h","port":1}])"), "entry 0 (modem_id 5) password: missing"},
        // serial members
        {"unknown channel", set(R"([{"modem_id":5,"password":"pw","ip":"h","port":1,"channel":"rs232"}])"),
         "entry 0 (modem_id 5) channel: \"rs232\" is not tcp, wrapper, inbound or rs485"},
        {"framing without inbound", set(R"([{"modem_id":5,"password":"pw","ip":"h","port":1,"framing":"wrapper"}])"),
         "entry 0 (modem_id 5) framing: only for channel \"inbound\""},
        {"unknown framing", set(R"([{"modem_id":5,"password":"pw","channel":"inbound","framing":"iec"}])"),
         "entry 0 (modem_id 5) framing: \"iec\" is not hdlc or wrapper"},
        {"wPort without the wrapper", set(R"([{"modem_id":5,"password":"pw","ip":"h","port":1,"server_wport":2}])"),
         "entry 0 (modem_id 5) server_wport: only for channel \"wrapper\""},
        {"wPort 0",
         set(R"([{"modem_id":5,"password":"pw","ip":"h","port":1,"channel":"wrapper","server_wport":0}])"),
         "entry 0 (modem_id 5) server_wport: 0 is out of range 1..65535"},
        {"wrapper without a port", set(R"([{"modem_id":5,"password":"pw","ip":"h","channel":"wrapper"}])"),
         "entry 0 (modem_id 5) port: missing"},
        {"baud not offered", set(R"([{"modem_id":5,"password":"pw","channel":"rs485","baud":9601}])"),
         "entry 0 (modem_id 5) baud: 9601 is not one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200"},
        {"baud as text", set(R"([{"modem_id":5,"password":"pw","channel":"rs485","baud":"9600"}])"),
         "entry 0 (modem_id 5) baud: a string, not a whole number"},
        {"parity", set(R"([{"modem_id":5,"password":"pw","channel":"rs485","parity":"mark"}])"),
         "entry 0 (modem_id 5) parity: \"mark\" is not none, even or odd"},
        {"stop bits", set(R"([{"modem_id":5,"password":"pw","channel":"rs485","stop_bits":3}])"),
         "entry 0 (modem_id 5) stop_bits: 3 is out of range 1..2"},
        // Several at once, and the whole command refused for one bad entry among good ones.
        {"every bad member named",
         set(R"([{"modem_id":9,"password":"pw","ip":"10.0.0.9","port":4059},
                 {"modem_id":"abc","ip":"not an ip","port":99999,"meter_address":-5,"password":"y"}])"),
         "entry 1 (modem_id \"abc\") modem_id: a string, not a whole number; entry 1 (modem_id \"abc\") "
         "meter_address: -5 is out of range 0..16383; entry 1 (modem_id \"abc\") ip: \"not an ip\" is no IP "
         "address or host name; entry 1 (modem_id \"abc\") port: 99999 is out of range 1..65535"},
        {"one meter twice",
         set(R"([{"modem_id":5,"password":"a","ip":"h","port":1},{"modem_id":6,"password":"b","ip":"h","port":2},
                 {"modem_id":5,"password":"c","ip":"h","port":3}])"),
         "entry 2 (modem_id 5): the same meter as entry 0"},
        // delete_from_gray_list
        {"delete: no array", R"({"msg_type":"delete_from_gray_list","sender":"k","cmd_id":"g","data":{}})",
         "data.data: missing or not an object"},
        {"delete: id as text", del(R"([2, "3"])"), "entry 1: a string, not a whole number"},
        {"delete: fraction, null, 0, negative, too large", del("[1.5, null, 0, -2, 4294967296]"),
         "entry 0: 1.5 is not a whole number; entry 1: null, not a whole number; entry 2: 0 is out of range "
         "1..4294967295; entry 3: -2 is out of range 1..4294967295; entry 4: 4294967296 is out of range "
         "1..4294967295"},
    };
    write_file("gray_list.xml", kThreeMeters);
    start();
    status_store_->create_exchange_status(0, "2", Status_execute_task::done, 0);
    const auto meters_before = described(gray_list_->get_gray_list_meters());
    const std::size_t engine_before = engine_.meters.size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        send(QByteArray::fromStdString(c.message));
        ASSERT_EQ(replies_->size(), 1);
        EXPECT_EQ(reply().value("msg_type").toString(), "response");
        EXPECT_EQ(reply_data().toObject(),
                  (QJsonObject{{"result", false}, {"errors", QString::fromUtf8(c.errors)}}));
        EXPECT_EQ(read_file("gray_list.xml"), kThreeMeters);
        EXPECT_EQ(described(gray_list_->get_gray_list_meters()), meters_before);
        EXPECT_EQ(engine_.meters.size(), engine_before);
        EXPECT_EQ(status_store_->get_exchange_statuses().count(2), 1u);
        EXPECT_EQ(gray_changed_->size(), 0);
        const std::string command = c.message.find("delete_from") != std::string::npos ? "delete_from_gray_list"
                                                                                         : "set_gray_list";
        EXPECT_EQ(warnings_in(logs()), std::vector<std::string>{"WARNING: " + command + " refused: " + c.errors});
    }
}

TEST_F(CommandTest, set_gray_list_ignores_unknown_members_with_one_warning)
{
    send(set_gray_list_request(
        R"([{"modem_id":5,"password":"pw","ip":"h","port":1,"colour":"red","zone":1},
            {"modem_id":6,"password":"pw","ip":"h","port":2,"zone":2}])"));
    EXPECT_EQ(reply_bytes(), kResultTrue);
    EXPECT_EQ(gray_list_->get_gray_list_meters().size(), 2u);
    EXPECT_EQ(warnings_in(logs()), std::vector<std::string>{"WARNING: set_gray_list: members ignored: colour, zone"});
}

// What "get_gray_list" gives back is exactly what was sent, for a whole fleet and for an addition.
TEST_F(CommandTest, set_gray_list_stores_exactly_what_was_sent)
{
    QJsonArray fleet;
    for (int i = 0; i < 10000; ++i) {
        QJsonObject meter{{"modem_id", 4294957296.0 + i},
                          {"password", QStringLiteral("pw-%1").arg(i)},
                          {"meter_address", i % 16384},
                          {"ip", i % 3 == 0 ? QStringLiteral("10.1.%1.%2").arg(i / 250).arg(i % 250)
                                 : i % 3 == 1 ? QStringLiteral("fd00::%1").arg(i, 0, 16)
                                              : QStringLiteral("meter-%1.grid.example").arg(i)},
                          {"port", 1 + i * 6}};
        if (i % 100 == 7) {
            meter.insert("channel", "rs485");
            meter.insert("baud", 19200);
            meter.insert("parity", "even");
            meter.insert("stop_bits", 2);
        } else if (i % 100 == 11) {
            meter.insert("channel", "wrapper");
            meter.insert("server_wport", 1 + i % 7);
        } else if (i % 100 == 13) {
            meter.insert("channel", "inbound");
            meter.insert("framing", "hdlc");
        } else if (i % 100 == 17) {
            meter.insert("channel", "inbound");
            meter.insert("framing", "wrapper");
            meter.insert("server_wport", 2);
        }
        fleet.append(meter);
    }
    const auto as_sent = [](const QJsonArray& entries) {
        std::map<double, QJsonObject> by_id;
        for (const QJsonValue& entry : entries)
            by_id[entry.toObject().value("modem_id").toDouble()] = entry.toObject();
        return by_id;
    };
    const auto request = [](const QJsonArray& entries) {
        return QJsonObject{{"msg_type", "set_gray_list"}, {"sender", "k"}, {"cmd_id", "g"},
                           {"data", QJsonObject{{"data", QJsonObject{{"gray_list_meters", entries}}}}}};
    };
    send(request(fleet));
    EXPECT_EQ(reply_bytes(), kResultTrue);
    send(QByteArray(R"({"msg_type":"get_gray_list","sender":"k","cmd_id":"1"})"));
    std::map<double, QJsonObject> expected = as_sent(fleet);
    EXPECT_TRUE(as_sent(reply_data().toObject().value("gray_list_meters").toArray()) == expected);

    const QJsonArray addition{
        QJsonObject{{"modem_id", 1}, {"password", "new"}, {"meter_address", 16383}, {"ip", "::1"}, {"port", 65535}},
        QJsonObject{{"modem_id", 4294957296.0}, {"password", "changed"}, {"ip", "192.0.2.1"}, {"port", 4059},
                    {"channel", "tcp"}}};
    send(request(addition));
    EXPECT_EQ(reply_bytes(), kResultTrue);
    expected[1] = addition[0].toObject();
    expected[4294957296.0] = addition[1].toObject();
    expected[4294957296.0].remove("channel"); // a TCP entry is reported without a channel
    expected[4294957296.0].insert("meter_address", 0);
    send(QByteArray(R"({"msg_type":"get_gray_list","sender":"k","cmd_id":"1"})"));
    const std::map<double, QJsonObject> reported = as_sent(reply_data().toObject().value("gray_list_meters").toArray());
    EXPECT_EQ(reported.size(), 10001u);
    EXPECT_TRUE(reported == expected);
    EXPECT_EQ(reported.at(1), expected.at(1));
    EXPECT_EQ(reported.at(4294957296.0), expected.at(4294957296.0));
    // The file holds the same.
    GrayMeterListSettings reloaded;
    EXPECT_EQ(described(reloaded.get_gray_list_meters()), described(gray_list_->get_gray_list_meters()));
}

TEST_F(CommandTest, delete_from_gray_list_removes_meters_with_their_statuses_and_signals_once)
{
    write_file("gray_list.xml", kThreeMeters);
    start();
    for (const char* meter : {"1", "2", "3"})
        status_store_->create_exchange_status(0, meter, Status_execute_task::wait_begin_starting_execute, 0);
    send(delete_request("[2, 3, 99, 2]"));
    const std::map<uint32_t, std::string> expected{{1, "1 [pw-1] 0 [10.0.0.1] 8001"}};
    EXPECT_EQ(described(gray_list_->get_gray_list_meters()), expected);
    EXPECT_EQ(described_file(), expected);
    EXPECT_EQ(status_store_->get_exchange_statuses().size(), 1u);
    EXPECT_EQ(status_store_->get_exchange_statuses().count(1), 1u);
    EXPECT_EQ(gray_changed_->size(), 1);
    EXPECT_EQ(meters_at_reply_, 1u);
    EXPECT_EQ(reply_bytes(), QByteArray(R"({"cmd_id":"d","data":{"result":true},"msg_type":"response"})"));
}

TEST_F(CommandTest, delete_from_gray_list_of_absent_meters_changes_nothing)
{
    write_file("gray_list.xml", kThreeMeters);
    start();
    status_store_->create_exchange_status(0, "99", Status_execute_task::done, 0);
    for (const char* meters : {"[99, 100]", "[]"}) {
        SCOPED_TRACE(meters);
        send(delete_request(meters));
        EXPECT_EQ(gray_list_->get_gray_list_meters().size(), 3u);
        EXPECT_EQ(read_file("gray_list.xml"), kThreeMeters); // not even rewritten
        EXPECT_EQ(gray_changed_->size(), 0);
        EXPECT_EQ(status_store_->get_exchange_statuses().count(99), 1u); // statuses of unlisted meters stay
        EXPECT_EQ(reply_bytes(), QByteArray(R"({"cmd_id":"d","data":{"result":true},"msg_type":"response"})"));
    }
}
