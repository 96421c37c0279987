// The security members of "set_gray_list" and "get_gray_list" on a real "gray_list.xml": keys are
// stored, said to be set and never shown, refused with a reason that does not repeat them.
#include "command_fixture.h"

#include <QFile>
#include <QJsonArray>

namespace {
// Two different keys of 32 hex digits, so a mix-up between the two members would show.
const char kGuek[] = "000102030405060708090A0B0C0D0E0F";
const char kAk[] = "D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF";

// The entries go in as raw JSON with their own square brackets, and json() fails the test if the
// result does not parse.
QJsonObject set_request(const std::string& entries)
{
    return json((R"({"msg_type":"set_gray_list","sender":"k","cmd_id":"g","data":{"data":{"gray_list_meters":)"
                 + entries + "}}}")
                    .c_str());
}

// Appends extra straight after the last member, so it must be empty or begin with a comma, as
// with_keys() does.
std::string ciphered_entry(const std::string& extra)
{
    return R"({"modem_id":7,"password":"pw","ip":"10.0.0.7","port":4059,"auth":"high_gmac","security":"authenticated_encrypted")"
        + extra + "}";
}

std::string with_keys()
{
    return std::string(R"(,"block_cipher_key":")") + kGuek + R"(","authentication_key":")" + kAk + R"(")";
}

// Upper-casing first finds a key printed in lower case as well. The third pattern is the last 12
// digits of kGuek, which catches a key that is shown only in part.
bool contains_a_key(const QByteArray& text)
{
    const QByteArray upper = text.toUpper();
    return upper.contains(kGuek) || upper.contains(kAk) || upper.contains("0A0B0C0D0E0F");
}
} // namespace

// Follows the keys through memory, file, reply and log. Meter 8 has no security members and shows
// that a plain entry looks the same as ever, in the file and in the reply.
TEST_F(CommandTest, set_gray_list_stores_keys_and_get_gray_list_only_says_they_are_set)
{
    send(set_request("[" + ciphered_entry(with_keys()) + R"(,{"modem_id":8,"password":"p8","ip":"10.0.0.8","port":4059}])"));
    // Stops here on a refusal, since at(7) below would throw without the meter.
    ASSERT_EQ(reply(0).value("data").toObject().value("result"), true) << reply_bytes().toStdString();
    const GrayListParameters& m = gray_list_->get_gray_list_meters().at(7);
    EXPECT_EQ(m.auth, EncryptTypes::HighGmac);
    EXPECT_EQ(m.security, CipheringPolicy::AuthenticatedEncrypted);
    EXPECT_EQ(m.block_cipher_key.storage_hex(), kGuek);
    EXPECT_EQ(m.authentication_key.storage_hex(), kAk);
    EXPECT_FALSE(m.master_key.is_set());
    // The file keeps them, for the owner only; a plain meter's line gains nothing.
    QFile file(dir_.filePath("gray_list.xml"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    EXPECT_TRUE(text.contains(kGuek));
    EXPECT_TRUE(text.contains(R"(<meter meter_id="8" password="p8" meter_address="0" ip="10.0.0.8" port="4059"/>)"))
        << text.toStdString();
    // Masks out all but the read bits of group and others; an empty result means neither may read
    // the file.
    EXPECT_EQ(file.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());

    send(QByteArray(R"({"msg_type":"get_gray_list","sender":"k","cmd_id":"1"})"));
    // Each command's effects only: its one reply.
    ASSERT_EQ(replies_->size(), 1);
    EXPECT_FALSE(contains_a_key(reply_bytes())) << reply_bytes().toStdString();
    for (const QJsonValue& v : reply_data().toObject().value("gray_list_meters").toArray()) {
        const QJsonObject e = v.toObject();
        if (e.value("modem_id").toInt() == 8) {
            // Comparing the whole object proves that a plain meter gets no security members at
            // all, not even "_set" flags that are false.
            EXPECT_EQ(e, json(R"({"modem_id":8,"password":"p8","meter_address":0,"ip":"10.0.0.8","port":4059})"));
            continue;
        }
        EXPECT_EQ(e.value("auth"), "high_gmac");
        EXPECT_EQ(e.value("security"), "authenticated_encrypted");
        EXPECT_EQ(e.value("block_cipher_key_set"), true);
        EXPECT_EQ(e.value("authentication_key_set"), true);
        // No master key was sent, so its flag is present and false instead of missing.
        EXPECT_EQ(e.value("master_key_set"), false);
    }
    for (const std::string& line : logs())
        EXPECT_FALSE(contains_a_key(QByteArray::fromStdString(line))) << line;
}

// A client never gets the keys back, so it has to be able to change other members without sending
// them again.
TEST_F(CommandTest, set_gray_list_without_key_members_keeps_the_stored_keys)
{
    send(set_request("[" + ciphered_entry(with_keys()) + "]"));
    // The entry's text now names port twice, 4059 and then 4060. json() keeps the last value and
    // send() writes the object out anew, so the handler sees one port, 4060, and does not refuse a
    // repeated name.
    send(set_request("[" + ciphered_entry(R"(,"port":4060)") + "]"));
    ASSERT_EQ(reply().value("data").toObject().value("result"), true) << reply_bytes().toStdString();
    const GrayListParameters& m = gray_list_->get_gray_list_meters().at(7);
    EXPECT_EQ(m.port, 4060);
    EXPECT_EQ(m.block_cipher_key.storage_hex(), kGuek);
    EXPECT_EQ(m.authentication_key.storage_hex(), kAk);
}

// Each reason names the member and what is wrong with it. Unknown words such as "strong" are
// quoted, but a key is described only by its length or kind.
TEST_F(CommandTest, set_gray_list_refuses_bad_security_members_and_saves_nothing)
{
    struct Case {
        const char* name;
        std::string entry;
        const char* reason;
    };
    // The short key lacks its last byte, hence 30 characters instead of 32. The odd one has the
    // full length but ends in G, so it is refused for its characters.
    const Case cases[] = {
        {"short key", ciphered_entry(R"(,"block_cipher_key":"000102030405060708090A0B0C0D0E","authentication_key":")"
                                     + std::string(kAk) + R"(")"),
         "block_cipher_key: needs 32 hex digits, got 30 characters"},
        {"odd hex", ciphered_entry(R"(,"authentication_key":"D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDG","block_cipher_key":")"
                                   + std::string(kGuek) + R"(")"),
         "authentication_key: needs 32 hex digits, got other characters"},
        {"unknown security", R"({"modem_id":7,"password":"pw","ip":"10.0.0.7","port":4059,"security":"strong"})",
         "security: \"strong\" is not none, authenticated, encrypted or authenticated_encrypted"},
        {"unknown auth", R"({"modem_id":7,"password":"pw","ip":"10.0.0.7","port":4059,"auth":"gmac"})",
         "auth: \"gmac\" is not low, high or high_gmac"},
        {"key as a number", ciphered_entry(R"(,"block_cipher_key":12)"), "block_cipher_key: a number, not text"},
        {"ciphering without keys", ciphered_entry(""), "needs block_cipher_key and authentication_key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        send(set_request("[" + c.entry + "]"));
        ASSERT_EQ(replies_->size(), 1);
        const QJsonObject data = reply().value("data").toObject();
        EXPECT_EQ(data.value("result"), false);
        // Looks for the reason within the text, which leaves room for other words around it, such
        // as which entry is meant.
        EXPECT_TRUE(data.value("errors").toString().contains(QString::fromUtf8(c.reason)))
            << data.value("errors").toString().toStdString();
        EXPECT_FALSE(contains_a_key(reply_bytes()));
        // All cases share one handler, so the list has to stay empty throughout. The last case
        // depends on it: with keys already stored for meter 7, an entry without keys would be
        // accepted.
        EXPECT_TRUE(gray_list_->get_gray_list_meters().empty());
        for (const std::string& line : logs())
            EXPECT_FALSE(contains_a_key(QByteArray::fromStdString(line))) << line;
    }
}
