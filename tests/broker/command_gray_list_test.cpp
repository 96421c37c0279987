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
} // namespace

TEST_F(CommandTest, get_gray_list_reports_every_entry_with_numbers_as_signed_32_bit)
{
    write_file("gray_list.xml", R"(<!DOCTYPE gray_list_meters>
<gray_list_meters>
 <meter meter_id="4294967295" password="p&amp;&quot;w" meter_address="3000000000" ip="meter.local" port="65535"/>
 <meter meter_id="12" password="" meter_address="0" ip="" port="0"/>
</gray_list_meters>
)");
    send(QByteArray(R"({"msg_type":"get_gray_list","sender":"k","cmd_id":"1"})"));
    ASSERT_EQ(replies_->size(), 1);
    std::map<int, QJsonObject> by_id;
    for (const QJsonValue& entry : reply_data().toObject().value("gray_list_meters").toArray())
        by_id[entry.toObject().value("modem_id").toInt()] = entry.toObject();
    ASSERT_EQ(by_id.size(), 2u);
    EXPECT_EQ(by_id[-1], json(R"({"modem_id":-1,"password":"p&\"w","meter_address":-1294967296,"ip":"meter.local","port":65535})"));
    EXPECT_EQ(by_id[12], json(R"({"modem_id":12,"password":"","meter_address":0,"ip":"","port":0})"));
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

TEST_F(CommandTest, set_gray_list_without_entries_still_saves_signals_and_replies)
{
    const char* cases[][2] = {
        {"empty array", R"({"msg_type":"set_gray_list","sender":"k","cmd_id":"g","data":{"data":{"gray_list_meters":[]}}})"},
        {"no inner data", R"({"msg_type":"set_gray_list","sender":"k","cmd_id":"g","data":{"gray_list_meters":[{"modem_id":5}]}})"},
        {"no data", R"({"msg_type":"set_gray_list","sender":"k","cmd_id":"g"})"},
        {"array of wrong kind", R"({"msg_type":"set_gray_list","sender":"k","cmd_id":"g","data":{"data":{"gray_list_meters":{"modem_id":5}}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        QFile::remove(dir_.filePath("gray_list.xml"));
        send(QByteArray(c[1]));
        EXPECT_TRUE(gray_list_->get_gray_list_meters().empty());
        EXPECT_TRUE(QFile::exists(dir_.filePath("gray_list.xml"))); // saved even though nothing changed
        EXPECT_EQ(gray_changed_->size(), 1);
        EXPECT_EQ(reply_bytes(), kResultTrue);
    }
}

TEST_F(CommandTest, set_gray_list_reads_malformed_values_as_zero_or_empty)
{
    struct Case {
        const char* name;
        const char* entry;
        const char* expected;
    };
    const Case cases[] = {
        {"all present", R"({"modem_id":41,"password":"pw","meter_address":7,"ip":"h","port":80})", "41 [pw] 7 [h] 80"},
        {"id as text", R"({"modem_id":"42","password":"pw"})", "0 [pw] 0 [] 0"},
        {"id with fraction", R"({"modem_id":42.5})", "0 [] 0 [] 0"},
        {"id beyond 32 bits signed", R"({"modem_id":3000000000})", "0 [] 0 [] 0"},
        {"negative id", R"({"modem_id":-1})", "4294967295 [] 0 [] 0"},
        {"id in exponent form", R"({"modem_id":4.2e1})", "42 [] 0 [] 0"},
        {"port keeps low 16 bits", R"({"modem_id":43,"port":70000})", "43 [] 0 [] 4464"},
        {"negative port", R"({"modem_id":44,"port":-1})", "44 [] 0 [] 65535"},
        {"texts of wrong kind", R"({"modem_id":45,"password":123,"ip":null})", "45 [] 0 [] 0"},
        {"address out of range", R"({"modem_id":46,"meter_address":1e10})", "46 [] 0 [] 0"},
        {"not an object", R"(42)", "0 [] 0 [] 0"},
        {"utf-8 password", R"({"modem_id":47,"password":"пароль"})", "47 [пароль] 0 [] 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (gray_list_)
            gray_list_->set_gray_list(GrayList{});
        send(set_gray_list_request((std::string("[") + c.entry + "]").c_str()));
        ASSERT_EQ(gray_list_->get_gray_list_meters().size(), 1u);
        EXPECT_EQ(describe(gray_list_->get_gray_list_meters().begin()->second), c.expected);
        EXPECT_EQ(reply_bytes(), kResultTrue);
    }
}

TEST_F(CommandTest, set_gray_list_with_a_repeated_number_keeps_the_last_entry)
{
    send(set_gray_list_request(R"([{"modem_id":5,"ip":"first"},{"modem_id":5,"ip":"second"}])"));
    ASSERT_EQ(gray_list_->get_gray_list_meters().size(), 1u);
    EXPECT_EQ(gray_list_->get_gray_list_meters().at(5).ip, "second");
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
    for (const char* meters : {"[99, 100]", "[]", R"(["1", 1.5, null, {"modem_id":1}])"}) {
        SCOPED_TRACE(meters);
        send(delete_request(meters));
        EXPECT_EQ(gray_list_->get_gray_list_meters().size(), 3u);
        EXPECT_EQ(read_file("gray_list.xml"), kThreeMeters); // not even rewritten
        EXPECT_EQ(gray_changed_->size(), 0);
        EXPECT_EQ(status_store_->get_exchange_statuses().count(99), 1u); // statuses of unlisted meters stay
        EXPECT_EQ(reply_bytes(), QByteArray(R"({"cmd_id":"d","data":{"result":true},"msg_type":"response"})"));
    }
}

TEST_F(CommandTest, delete_from_gray_list_reads_a_non_number_as_meter_zero)
{
    write_file("gray_list.xml", R"(<gray_list_meters><meter meter_id="0"/><meter meter_id="5"/></gray_list_meters>)");
    send(delete_request(R"(["5"])"));
    EXPECT_EQ(gray_list_->get_gray_list_meters().count(0), 0u);
    EXPECT_EQ(gray_list_->get_gray_list_meters().count(5), 1u);
    EXPECT_EQ(gray_changed_->size(), 1);
}
