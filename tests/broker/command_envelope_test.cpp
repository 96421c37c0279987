// Reading the envelope, dispatch, error replies and the log lines around them.
#include "command_fixture.h"
#include "command_json.h"

#include <algorithm>

namespace {
bool any_line_contains(const std::vector<std::string>& lines, const std::string& text)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// compare() clips the range to the line's length, so a line shorter than the prefix is simply
// unequal and does not throw.
bool starts_with(const std::string& line, const std::string& prefix)
{
    return line.compare(0, prefix.size(), prefix) == 0;
}
} // namespace

// Text the parser refuses must leave no trace of its content: the log gives only the byte count
// and the parser's message, because a broken message may still hold a readable password.
TEST_F(CommandTest, malformed_json_gets_no_reply_and_logs_size_and_parser_error_only)
{
    struct Case {
        const char* name;
        QByteArray message;
    };
    // The binary case passes its length, 25, explicitly: it starts with a zero byte, at which a
    // plain C string would end. That is two raw bytes plus 23 characters of JSON.
    const Case cases[] = {
        {"empty", QByteArray()},
        {"truncated", R"({"msg_type":"set_gray_list","sender":"s","data":{"data":{"gray_list_meters":[{"password":"Secret-1")"},
        {"text", "password Secret-1"},
        {"scalar", R"("Secret-1")"},
        {"trailing garbage", R"({"msg_type":"version","sender":"s","password":"Secret-1"} x)"},
        {"binary", QByteArray("\x00\xff{\"password\":\"Secret-1\"}", 25)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        send(c.message);
        EXPECT_EQ(replies_->size(), 0);
        const std::vector<std::string> lines = logs();
        // Exactly two lines also means that the usual reception line, which quotes the message,
        // was not written.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "DEBUG: Recieved error data: " + std::to_string(c.message.size()) + " bytes");
        EXPECT_TRUE(starts_with(lines[1], "DEBUG: Json parse error! \"")) << lines[1];
        EXPECT_FALSE(any_line_contains(lines, "Secret-1"));
    }
}

// Repetition is judged on decoded names, at any depth, and handled like a parse error: no reply,
// and a log without content.
TEST_F(CommandTest, a_member_name_repeated_in_one_object_refuses_the_message)
{
    struct Case {
        const char* name;
        QByteArray message;
        // Byte position of the colon after the second occurrence, since only the colon turns a
        // string into a member name. In the top level case the repeated "msg_type" fills bytes 35
        // to 44, so the offset is 45.
        int offset;
    };
    const Case cases[] = {
        {"nested", R"({"msg_type":"version","sender":"k","data":{"a":{"b":4},"a":""}})", 58},
        {"top level", R"({"msg_type":"version","sender":"k","msg_type":"version"})", 45},
        {"escaped name", R"({"msg_type":"version","sender":"k","x":[{"b":[1],"\u0062":2}]})", 57},
        {"password twice", R"({"msg_type":"version","sender":"k","password":"Secret-1","password":"Secret-2"})", 67},
        // Found by fuzzing: Qt's parser leaked the first value even though the text ends early.
        {"unterminated", R"({"":{"":{"":4,"range_descriptor":{"":4},"range_descriptor":""})", 58},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        send(c.message);
        EXPECT_EQ(replies_->size(), 0);
        const std::vector<std::string> lines = logs();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "DEBUG: Recieved error data: " + std::to_string(c.message.size()) + " bytes");
        EXPECT_EQ(lines[1], "DEBUG: Json parse error! \"duplicate member name\" at offset " + std::to_string(c.offset));
    }
}

// Guards against refusing too much: "sender" recurs inside its own nested object, "cmd_id" in
// sibling objects of an array, and names also turn up as plain string values.
TEST_F(CommandTest, equal_names_in_different_objects_are_no_repetition)
{
    send(QByteArray(R"({"msg_type":"version","sender":"k","cmd_id":"msg_type","data":{"sender":{"sender":1}},
        "x":[{"cmd_id":1},{"cmd_id":2}],"y":["msg_type","msg_type"],"z":{"a":"b","b":"a"}})"));
    ASSERT_EQ(replies_->size(), 1);
    EXPECT_EQ(reply().value("cmd_id"), QJsonValue("msg_type"));
}

// These parse without error but hold no envelope. A msg_type that is present with the wrong kind
// of value is a different case: it counts as an unknown type and is answered.
TEST_F(CommandTest, messages_without_an_object_or_a_msg_type_get_no_reply)
{
    const QByteArray cases[] = {
        R"([{"msg_type":"version","sender":"s","cmd_id":"1"}])",
        R"({"sender":"s","cmd_id":"1"})",
        R"({})",
        R"([])",
    };
    for (const QByteArray& message : cases) {
        SCOPED_TRACE(message.toStdString());
        send(message);
        EXPECT_EQ(replies_->size(), 0);
        const std::vector<std::string> lines = logs();
        // The reception line stands alone: no "Unknown msg_type" line follows, so dispatch was
        // never reached.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(starts_with(lines[0], "DEBUG: HandlersCommander. Message recieved. Mes: \"")) << lines[0];
    }
}

TEST_F(CommandTest, reception_log_drops_every_password_member_at_any_depth)
{
    send(QByteArray(R"({"msg_type":"set_gray_list","sender":"s","password":"Secret-0",
        "data":{"password":"Secret-1","data":{"gray_list_meters":[
            {"modem_id":7,"password":"Secret-2","ip":"10.0.0.7"},
            [[{"p\u0061ssword":"Secret-3","x":{"password":"Secret-4"}}]],
            {"password":["Secret-5"],"passwords":"kept-value","Password":"kept-too"}]}}})"));
    const std::vector<std::string> lines = logs();
    // Stops here when nothing was logged, because lines[0] of an empty vector is undefined
    // behaviour.
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(starts_with(lines[0], "DEBUG: HandlersCommander. Message recieved. Mes:"));
    EXPECT_FALSE(any_line_contains(lines, "Secret-"));
    // The message is logged as a quoted string with its inner quotes escaped, so the text searched
    // for is \"password\" including the backslashes. The closing quote keeps "passwords" from
    // matching.
    EXPECT_FALSE(any_line_contains(lines, "\\\"password\\\""));
    // Everything else of the message is still there to read.
    EXPECT_TRUE(any_line_contains(lines, "10.0.0.7"));
    EXPECT_TRUE(any_line_contains(lines, "kept-value"));
    EXPECT_TRUE(any_line_contains(lines, "kept-too"));
    // The command refuses these entries, and its refusal names members, never their secrets.
    EXPECT_EQ(reply_data().toObject().value("result"), QJsonValue(false));
    EXPECT_FALSE(reply_bytes().contains("Secret-"));
}

// Counterpart of the log tests: the password is removed from what is logged, not from the message
// the command works on.
TEST_F(CommandTest, the_command_itself_still_gets_the_password)
{
    send(QByteArray(R"({"msg_type":"set_gray_list","sender":"s","data":{"data":{"gray_list_meters":[
            {"modem_id":7,"password":"Secret-2","ip":"10.0.0.7","port":4059}]}}})"));
    EXPECT_FALSE(any_line_contains(logs(), "Secret-"));
    // The count is asserted first because at(7) would throw on a missing meter.
    ASSERT_EQ(gray_list_->get_gray_list_meters().count(7), 1u);
    EXPECT_EQ(gray_list_->get_gray_list_meters().at(7).password, "Secret-2");
}

// Here the secret sits under "val", which no filter on the name "password" would find. It is
// recognised by the call it belongs to, so 97531864 disappears while 4242, written to another
// object, remains.
TEST_F(CommandTest, reception_log_drops_the_new_secret_of_a_password_change_task)
{
    send(QByteArray(R"({"msg_type":"set_tasks","sender":"s","data":{"data":{"meters_tasks":[{"task_id":3,
        "meter_ids":[7],"execution_date_times":[{"date":"0","time":"10:22"}],"meter_scripts":[
            {"service_id":"method","class_id":15,"index":2,"obis":"0.0.40.0.3.255","value":{"var_type":9,"val":"97531864"}},
            {"service_id":"set","class_id":1,"index":2,"obis":"0.0.96.1.0.255","value":{"var_type":6,"val":4242}}]}]}}})"));
    const std::vector<std::string> lines = logs();
    ASSERT_FALSE(lines.empty());
    EXPECT_FALSE(any_line_contains(lines, "97531864"));
    // Values written to other objects are no secret and stay readable.
    EXPECT_TRUE(any_line_contains(lines, "4242"));
    EXPECT_TRUE(any_line_contains(lines, "0.0.40.0.3.255"));
}

// Only a text cmd_id is echoed. The number 17, null and a missing member all come back as an empty
// string.
TEST_F(CommandTest, reply_carries_cmd_id_text_and_goes_to_the_sender)
{
    struct Case {
        const char* message;
        const char* expected_cmd_id;
        const char* expected_key;
    };
    const Case cases[] = {
        {R"({"msg_type":"get_meter_timeout","sender":"client.key","cmd_id":"abc-1"})", "abc-1", "client.key"},
        {R"({"msg_type":"get_meter_timeout","sender":"client.key","cmd_id":17})", "", "client.key"},
        {R"({"msg_type":"get_meter_timeout","sender":"client.key"})", "", "client.key"},
        {R"({"msg_type":"get_meter_timeout","sender":"client.key","cmd_id":null})", "", "client.key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        send(QByteArray(c.message));
        ASSERT_EQ(replies_->size(), 1);
        EXPECT_EQ(reply_key(), c.expected_key);
        // An absent member would read as Undefined and not equal "", so this also proves that
        // cmd_id is present in every reply.
        EXPECT_EQ(reply().value("cmd_id"), QJsonValue(c.expected_cmd_id));
        EXPECT_EQ(reply().value("msg_type"), QJsonValue("response"));
    }
}

// An error reply differs from a normal one in two ways: msg_type is "error" and data is a plain
// string instead of an object.
TEST_F(CommandTest, unknown_type_gets_an_error_reply_when_there_is_a_sender)
{
    send(QByteArray(R"({"msg_type":"reboot","sender":"client.key","cmd_id":"7"})"));
    ASSERT_EQ(replies_->size(), 1);
    EXPECT_EQ(reply_bytes(), QByteArray(R"({"cmd_id":"7","data":"Can't handle this command:reboot","msg_type":"error"})"));
    EXPECT_EQ(reply_key(), "client.key");
    const std::vector<std::string> lines = logs();
    // The reception line comes first, then the two checked below.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "DEBUG: Unknown msg_type: \"reboot\"");
    EXPECT_EQ(lines[2], "DEBUG: Error on handling command \"reboot\" Error: can't handle this type.");
}

// Neither case nor a trailing space is forgiven. A number or null as msg_type reads as empty text,
// so the error ends right after its colon.
TEST_F(CommandTest, type_names_match_exactly_and_case_sensitively)
{
    const char* cases[][2] = {
        {R"({"msg_type":"Version","sender":"k","cmd_id":"1"})", "Can't handle this command:Version"},
        {R"({"msg_type":"version ","sender":"k","cmd_id":"1"})", "Can't handle this command:version "},
        {R"({"msg_type":5,"sender":"k","cmd_id":"1"})", "Can't handle this command:"},
        {R"({"msg_type":null,"sender":"k","cmd_id":"1"})", "Can't handle this command:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        send(QByteArray(c[0]));
        ASSERT_EQ(replies_->size(), 1);
        EXPECT_EQ(reply().value("msg_type"), QJsonValue("error"));
        EXPECT_EQ(reply_data(), QJsonValue(c[1]));
    }
}

// A sender that is not text, such as the number 7, counts as no sender. Without an address the
// error reply is dropped, and the log alone tells what happened.
TEST_F(CommandTest, unknown_type_without_sender_gets_no_reply_but_is_logged)
{
    for (const char* message : {R"({"msg_type":"reboot","cmd_id":"7"})", R"({"msg_type":"reboot","sender":7})"}) {
        SCOPED_TRACE(message);
        send(QByteArray(message));
        EXPECT_EQ(replies_->size(), 0);
        EXPECT_TRUE(any_line_contains(logs(), "Unknown msg_type: \"reboot\""));
        EXPECT_TRUE(any_line_contains(logs(), "Error on handling command \"reboot\" Error: can't handle this type."));
    }
}

// Unlike an unknown type, a known command runs without a sender and still emits its reply, with an
// empty routing key.
TEST_F(CommandTest, known_command_without_sender_is_carried_out_and_its_reply_handed_on_unaddressed)
{
    send(json(R"({"msg_type":"set_gray_list","cmd_id":"9","data":{"data":{"gray_list_meters":[{"modem_id":5,"password":"p","ip":"h","port":1}]}}})"));
    EXPECT_EQ(gray_list_->get_gray_list_meters().count(5), 1u);
    EXPECT_EQ(gray_changed_->size(), 1);
    // Needed before the key check: reply_key() returns an empty string for a missing reply too.
    ASSERT_EQ(replies_->size(), 1);
    EXPECT_EQ(reply_key(), QString());
    EXPECT_EQ(reply_bytes(), QByteArray(R"({"cmd_id":"9","data":{"result":true},"msg_type":"response"})"));
}

// Compares the bytes, so member order and spacing count as part of the contract, and checks that
// get_version() gives the same text.
TEST_F(CommandTest, version_reply_is_exact)
{
    send(QByteArray(R"({"msg_type":"version","sender":"k","cmd_id":"1"})"));
    ASSERT_EQ(replies_->size(), 1);
    EXPECT_EQ(reply_bytes(),
              QByteArray(R"({"cmd_id":"1","data":{"version":"1.0.2 Build: 15.03.2024 12:17"},"msg_type":"response"})"));
    EXPECT_EQ(commander_->get_version(), "1.0.2 Build: 15.03.2024 12:17");
}

// The wrong kind is placed at each level in turn: the outer data, the inner data and meters_tasks.
// Each reads as empty, so the command succeeds with no tasks instead of reporting an error.
TEST_F(CommandTest, data_of_the_wrong_kind_reads_as_an_empty_object)
{
    for (const char* message : {R"({"msg_type":"set_tasks","sender":"k","data":[1,2]})",
                                R"({"msg_type":"set_tasks","sender":"k","data":"x"})",
                                R"({"msg_type":"set_tasks","sender":"k","data":{"data":7}})",
                                R"({"msg_type":"set_tasks","sender":"k","data":{"data":{"meters_tasks":{}}}})"}) {
        SCOPED_TRACE(message);
        send(QByteArray(message));
        ASSERT_EQ(replies_->size(), 1);
        EXPECT_EQ(reply_data(), QJsonValue(json(R"({"result":true})")));
        EXPECT_TRUE(schedule_file_->get_meter_exchange_tasks().empty());
    }
}

// Calls the scanner directly on raw text, without a handler. It must cope with anything, since it
// also meets text that is no valid JSON: closing brackets with no opener, or an end in the middle
// of an escape.
TEST(DuplicateMemberScan, finds_repeated_names_only_within_one_object)
{
    // A repetition counts as soon as the second colon is read, so the text may stop there and
    // still be reported.
    struct Case {
        const char* text;
        bool repeated;
    };
    const Case cases[] = {
        {R"({"a":1,"b":2})", false},
        {R"({"a":1,"a":2})", true},
        {R"({"a":"x:{\"a\":1}","b":"a"})", false},      // brackets, colons and quotes inside strings
        {R"({"a\"":1,"a":2})", false},                   // an escaped quote is part of the name
        {R"({"a\\":1,"a\u005c":2})", true},              // the same name, escaped two ways
        {R"({"\u00e9":1,"é":2})", true},
        {R"([{"a":1},{"a":2}])", false},
        {R"({"a":{"a":{"a":1}}})", false},
        {R"({"a":[{"b":1}],"c":{"b":2}})", false},
        {R"({"a":1}{"a":2})", false},                    // two documents; the parser refuses the second
        {R"({"a":1,"a")", false},                        // a name without its colon is no member yet
        {R"(}}]]{"a":1,"a":)", true},
        {R"("a":1,"a":2)", false},                       // not inside an object
        {R"({"a":[1,2],"a\u)", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The scanner returns an offset, negative when no name repeats. Only the sign is checked
        // here; the exact offsets are covered by the test on refused messages.
        EXPECT_EQ(command_json::find_duplicate_member_name(QByteArray(c.text)) >= 0, c.repeated);
    }
}
