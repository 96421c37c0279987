#include "gray_meter_list_settings.h"
#include "meter_security_text.h"
#include "test_support.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <csignal>
#include <sys/resource.h>

namespace {
const QString kGrayList = QStringLiteral("gray_list.xml");
using Meters = std::vector<GrayListParameters>;
const QFile::Permissions kOwnerOnly = QFile::ReadOwner | QFile::WriteOwner;

GrayListParameters meter(uint32_t id, std::string password, uint32_t address, std::string ip, uint16_t port)
{
    return GrayListParameters{id, std::move(password), address, std::move(ip), port};
}

// Every field, so a comparison shows which one differs.
std::string describe(const GrayListParameters& m)
{
    return std::to_string(m.meter_id) + " [" + m.password + "] " + std::to_string(m.meter_address) + " [" + m.ip
        + "] " + std::to_string(m.port);
}

std::vector<std::string> describe(const GrayList& list)
{
    std::vector<std::string> lines;
    for (const auto& entry : list) {
        EXPECT_EQ(entry.first, entry.second.meter_id);
        lines.push_back(describe(entry.second));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

class GrayListTest : public WorkingDirTest {
protected:
    QFile::Permissions permissions() const
    {
        return QFile::permissions(path(kGrayList)) & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    }
};
} // namespace

TEST_F(GrayListTest, first_start_without_file_gives_empty_list_warning_and_no_file)
{
    GrayMeterListSettings gray_list;
    EXPECT_TRUE(gray_list.get_gray_list_meters().empty());
    EXPECT_EQ(captured_logs(), std::vector<std::string>{"WARNING: Can't load gray meter list file gray_list.xml"});
    EXPECT_FALSE(QFile::exists(path(kGrayList)));
}

TEST_F(GrayListTest, malformed_file_gives_empty_list_and_warning)
{
    for (const QByteArray& broken : {QByteArray(""), QByteArray("<gray_list_meters><meter meter_id=\"1\">"),
                                     QByteArray("not xml at all"), QByteArray("<a></b>")}) {
        SCOPED_TRACE(broken.toStdString());
        clear_captured_logs();
        write_file(kGrayList, broken);
        GrayMeterListSettings gray_list;
        EXPECT_TRUE(gray_list.get_gray_list_meters().empty());
        EXPECT_EQ(captured_logs(),
                  std::vector<std::string>{"WARNING: Can't load gray meter list file gray_list.xml"});
    }
}

TEST_F(GrayListTest, deeply_nested_file_is_refused_without_crashing)
{
    const QByteArray deep = QByteArray("<a>").repeated(200000) + QByteArray("</a>").repeated(200000);
    write_file(kGrayList, "<gray_list_meters><meter meter_id=\"1\"/>" + deep + "</gray_list_meters>");
    GrayMeterListSettings gray_list;
    EXPECT_TRUE(gray_list.get_gray_list_meters().empty());
    EXPECT_EQ(captured_logs(), std::vector<std::string>{"WARNING: Can't load gray meter list file gray_list.xml"});
}

TEST_F(GrayListTest, reading_rules)
{
    struct Case {
        const char* name;
        const char* body; // children of the root element
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"only_direct_meter_children_count",
         "<other meter_id=\"5\"/><!-- c --><meter meter_id=\"1\" password=\"p\" meter_address=\"17\" ip=\"h\" "
         "port=\"80\"><meter meter_id=\"2\"/></meter>text<group><meter meter_id=\"3\"/></group>",
         {"1 [p] 17 [h] 80"}},
        {"tag_name_is_case_sensitive", "<Meter meter_id=\"1\"/><METER meter_id=\"2\"/>", {}},
        {"first_of_a_repeated_number_wins",
         "<meter meter_id=\"7\" password=\"first\"/><meter meter_id=\"7\" password=\"second\"/>",
         {"7 [first] 0 [] 0"}},
        {"missing_attributes_read_as_zero_or_empty", "<meter meter_id=\"9\"/>", {"9 [] 0 [] 0"}},
        {"port_keeps_low_16_bits", "<meter meter_id=\"1\" port=\"70000\"/>", {"1 [] 0 [] 4464"}},
        {"numbers_that_do_not_parse_read_as_zero",
         "<meter meter_id=\"12ab\" meter_address=\"-1\" port=\"x\"/>", {"0 [] 0 [] 0"}},
        {"numbers_beyond_32_bits_read_as_zero", "<meter meter_id=\"4294967296\" port=\"4294967296\"/>",
         {"0 [] 0 [] 0"}},
        {"largest_number", "<meter meter_id=\"4294967295\" meter_address=\"4294967295\"/>",
         {"4294967295 [] 4294967295 [] 0"}},
        {"escaped_text_reads_verbatim", "<meter meter_id=\"1\" password=\"a&amp;b&lt;&quot;&apos;\" ip=\"&#x41;\"/>",
         {"1 [a&b<\"'] 0 [A] 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(kGrayList, QByteArray("<!DOCTYPE gray_list_meters>\n<whatever_root>") + c.body
                       + "</whatever_root>\n");
        GrayMeterListSettings gray_list;
        EXPECT_EQ(describe(gray_list.get_gray_list_meters()), c.expected);
    }
}

TEST_F(GrayListTest, save_and_load_reproduce_every_entry)
{
    const std::vector<GrayListParameters> meters = {
        meter(1, "12345678", 0, "192.168.0.10", 4059),
        meter(4294967295u, "p<a>&\"s'w", 4294967295u, "meter.example", 65535),
        meter(2147483647, "", 16, "", 0),
        meter(42, "\xd0\x9f\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c \t two  spaces", 300, "::1", 1),
    };
    {
        GrayMeterListSettings gray_list;
        gray_list.set_gray_list(meters);
    }
    const QByteArray text = read_file(kGrayList);
    EXPECT_TRUE(text.startsWith("<!DOCTYPE gray_list_meters>\n<gray_list_meters>\n <meter ")) << text.toStdString();
    EXPECT_FALSE(text.contains("<?xml"));

    clear_captured_logs();
    GrayMeterListSettings reloaded;
    EXPECT_TRUE(captured_logs().empty());
    GrayList expected;
    for (const GrayListParameters& m : meters)
        expected.emplace(m.meter_id, m);
    EXPECT_EQ(describe(reloaded.get_gray_list_meters()), describe(expected));
}

TEST_F(GrayListTest, set_gray_list_from_vector_keeps_first_of_a_repeated_number)
{
    GrayMeterListSettings gray_list;
    gray_list.set_gray_list(Meters{meter(5, "old", 0, "a", 1), meter(6, "x", 0, "b", 2), meter(5, "new", 0, "c", 3)});
    EXPECT_EQ(describe(gray_list.get_gray_list_meters()),
              (std::vector<std::string>{"5 [old] 0 [a] 1", "6 [x] 0 [b] 2"}));
    GrayMeterListSettings reloaded;
    EXPECT_EQ(describe(reloaded.get_gray_list_meters()), describe(gray_list.get_gray_list_meters()));
}

TEST_F(GrayListTest, set_gray_list_from_map_replaces_and_saves)
{
    GrayMeterListSettings gray_list;
    gray_list.set_gray_list(Meters{meter(5, "a", 0, "h", 1), meter(6, "b", 0, "h", 2)});
    GrayList smaller = gray_list.get_gray_list_meters();
    smaller.erase(5);
    gray_list.set_gray_list(smaller);
    GrayMeterListSettings reloaded;
    EXPECT_EQ(describe(reloaded.get_gray_list_meters()), std::vector<std::string>{"6 [b] 0 [h] 2"});
}

TEST_F(GrayListTest, element_changes_reach_the_file_only_with_save_to_file)
{
    GrayMeterListSettings gray_list;
    gray_list.set_gray_list(Meters{meter(5, "a", 0, "h", 1)});
    const QByteArray before = read_file(kGrayList);

    gray_list.set_element_gray_list(meter(5, "changed", 7, "k", 9));
    gray_list.set_element_gray_list(meter(8, "added", 0, "m", 10));
    EXPECT_EQ(read_file(kGrayList), before);
    EXPECT_EQ(describe(gray_list.get_gray_list_meters()),
              (std::vector<std::string>{"5 [changed] 7 [k] 9", "8 [added] 0 [m] 10"}));

    EXPECT_TRUE(gray_list.save_to_file());
    GrayMeterListSettings reloaded;
    EXPECT_EQ(describe(reloaded.get_gray_list_meters()), describe(gray_list.get_gray_list_meters()));
}

TEST_F(GrayListTest, password_change_saves_only_for_a_listed_meter)
{
    GrayMeterListSettings gray_list;
    gray_list.set_gray_list(Meters{meter(5, "old", 0, "h", 1)});
    const QByteArray before = read_file(kGrayList);
    clear_captured_logs();

    gray_list.change_password_for_meter(6, "new");
    EXPECT_EQ(read_file(kGrayList), before);
    EXPECT_EQ(describe(gray_list.get_gray_list_meters()), std::vector<std::string>{"5 [old] 0 [h] 1"});
    EXPECT_TRUE(captured_logs().empty());

    gray_list.change_password_for_meter(5, "new");
    GrayMeterListSettings reloaded;
    EXPECT_EQ(describe(reloaded.get_gray_list_meters()), std::vector<std::string>{"5 [new] 0 [h] 1"});
}

// After a confirmed key transfer: the keys the transfer named are replaced and saved, the others
// stay; a meter that is not in the list changes nothing.
TEST_F(GrayListTest, new_keys_replace_those_named_and_are_saved_for_listed_meters_only)
{
    const auto key = [](const char* hex) {
        dlms::SecretKey k;
        EXPECT_TRUE(dlms::SecretKey::from_hex(hex, k));
        return k;
    };
    GrayListParameters ciphered = meter(5, "", 0, "h", 1);
    ciphered.auth = EncryptTypes::HighGmac;
    ciphered.security = CipheringPolicy::AuthenticatedEncrypted;
    ciphered.block_cipher_key = key("000102030405060708090A0B0C0D0E0F");
    ciphered.authentication_key = key("D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF");
    ciphered.master_key = key("00112233445566778899AABBCCDDEEFF");
    GrayMeterListSettings gray_list;
    gray_list.set_gray_list(Meters{ciphered});
    const QByteArray before = read_file(kGrayList);

    key_transfer::NewKeys keys;
    keys.block_cipher_key = key("5A5B5C5D5E5F606162636465666768A1");
    EXPECT_FALSE(gray_list.change_keys_for_meter(6, keys));
    EXPECT_EQ(read_file(kGrayList), before);

    EXPECT_TRUE(gray_list.change_keys_for_meter(5, keys));
    EXPECT_EQ(permissions(), kOwnerOnly);
    GrayMeterListSettings reloaded;
    const GrayListParameters& now = reloaded.get_gray_list_meters().at(5);
    EXPECT_TRUE(now.block_cipher_key.same_as(keys.block_cipher_key));
    EXPECT_TRUE(now.authentication_key.same_as(ciphered.authentication_key));
    EXPECT_TRUE(now.master_key.same_as(ciphered.master_key));

    keys = key_transfer::NewKeys();
    keys.authentication_key = key("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
    EXPECT_TRUE(gray_list.change_keys_for_meter(5, keys));
    GrayMeterListSettings again;
    EXPECT_TRUE(again.get_gray_list_meters().at(5).authentication_key.same_as(keys.authentication_key));
    EXPECT_TRUE(again.get_gray_list_meters().at(5).block_cipher_key.same_as(now.block_cipher_key));
}

TEST_F(GrayListTest, saved_file_is_for_its_owner_only_even_when_it_was_wider_before)
{
    GrayMeterListSettings gray_list;
    gray_list.set_gray_list(Meters{meter(5, "secret", 0, "h", 1)});
    EXPECT_EQ(permissions(), kOwnerOnly);

    ASSERT_TRUE(QFile::setPermissions(path(kGrayList), kOwnerOnly | QFile::ReadGroup | QFile::ReadOther));
    gray_list.change_password_for_meter(5, "other");
    EXPECT_EQ(permissions(), kOwnerOnly);
}

TEST_F(GrayListTest, failed_save_keeps_old_file_and_logs_warning)
{
    GrayMeterListSettings gray_list;
    gray_list.set_gray_list(Meters{meter(5, "old", 0, "h", 1)});
    const QByteArray before = read_file(kGrayList);
    clear_captured_logs();
    {
        // Room for the start of the new file only: the write fails half way.
        FileSizeLimit limit(20, false);
        gray_list.change_password_for_meter(5, "new");
    }
    EXPECT_EQ(read_file(kGrayList), before);
    ASSERT_EQ(captured_logs().size(), 1u);
    EXPECT_EQ(captured_logs()[0], "WARNING: Can't save file gray_list.xml Error: File too large");
    EXPECT_EQ(entries(), QStringList{kGrayList}) << "no temporary file may be left behind";
    // The change stays in memory and reaches the file with the next successful save.
    EXPECT_EQ(describe(gray_list.get_gray_list_meters()), std::vector<std::string>{"5 [new] 0 [h] 1"});
    EXPECT_TRUE(gray_list.save_to_file());
    GrayMeterListSettings reloaded;
    EXPECT_EQ(describe(reloaded.get_gray_list_meters()), std::vector<std::string>{"5 [new] 0 [h] 1"});
}

TEST_F(GrayListTest, process_killed_during_save_leaves_old_file_loadable)
{
    GrayMeterListSettings gray_list;
    gray_list.set_gray_list(Meters{meter(5, "old", 0, "h", 1), meter(6, "old", 0, "h", 2)});
    const QByteArray before = read_file(kGrayList);

    // "fast" forks right here, so the child saves into this test's directory.
    GTEST_FLAG_SET(death_test_style, "fast");
    const auto save_until_killed = [&] {
        const rlimit no_core_file{0, 0};
        setrlimit(RLIMIT_CORE, &no_core_file);
        FileSizeLimit limit(20, true);
        gray_list.set_gray_list(Meters{meter(7, "new", 0, "h", 3)});
    };
    EXPECT_EXIT(save_until_killed(), ::testing::KilledBySignal(SIGXFSZ), "");

    EXPECT_EQ(read_file(kGrayList), before);
    GrayMeterListSettings reloaded;
    EXPECT_EQ(describe(reloaded.get_gray_list_meters()),
              (std::vector<std::string>{"5 [old] 0 [h] 1", "6 [old] 0 [h] 2"}));
}

TEST_F(GrayListTest, serial_entries_keep_their_line_settings_and_others_stay_tcp)
{
    struct Case {
        const char* name;
        const char* attributes;
        bool serial;
        uint32_t baud;
        const char* parity;
        int stop_bits;
    };
    const Case cases[] = {
        {"no_channel_is_tcp", "", false, 9600, "none", 1},
        {"tcp_channel", "channel=\"tcp\" baud=\"19200\"", false, 9600, "none", 1},
        {"rs485_with_settings", "channel=\"rs485\" baud=\"19200\" parity=\"even\" stop_bits=\"2\"", true, 19200,
         "even", 2},
        {"rs485_defaults", "channel=\"rs485\"", true, 9600, "none", 1},
        {"unusable_values_keep_defaults", "channel=\"rs485\" baud=\"12345\" parity=\"mark\" stop_bits=\"3\"", true,
         9600, "none", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(kGrayList, QByteArray("<gray_list_meters><meter meter_id=\"5\" ") + c.attributes
                                  + "/></gray_list_meters>");
        GrayMeterListSettings gray_list;
        const GrayListParameters& m = gray_list.get_gray_list_meters().at(5);
        EXPECT_EQ(m.serial, c.serial);
        EXPECT_EQ(m.baud, c.baud);
        EXPECT_EQ(m.parity, c.parity);
        EXPECT_EQ(m.stop_bits, c.stop_bits);
        // Saved and read again, nothing changes.
        const GrayList copy = gray_list.get_gray_list_meters();
        gray_list.set_gray_list(copy);
        GrayMeterListSettings reloaded;
        const GrayListParameters& r = reloaded.get_gray_list_meters().at(5);
        EXPECT_EQ(r.serial, c.serial);
        EXPECT_EQ(r.baud, c.baud);
        EXPECT_EQ(r.parity, c.parity);
        EXPECT_EQ(r.stop_bits, c.stop_bits);
    }
}

TEST_F(GrayListTest, wrapper_entries_keep_their_server_wport_and_others_ignore_it)
{
    struct Case {
        const char* name;
        const char* attributes;
        bool wrapper;
        uint16_t server_wport;
    };
    const Case cases[] = {
        {"wrapper_default_wport", "channel=\"wrapper\"", true, 1},
        {"wrapper_own_wport", "channel=\"wrapper\" server_wport=\"17\"", true, 17},
        {"wrapper_wport_0_reads_as_1", "channel=\"wrapper\" server_wport=\"0\"", true, 1},
        {"wrapper_wport_too_large_reads_as_1", "channel=\"wrapper\" server_wport=\"65536\"", true, 1},
        {"tcp_ignores_wport", "channel=\"tcp\" server_wport=\"17\"", false, 1},
        {"rs485_is_no_wrapper", "channel=\"rs485\" server_wport=\"17\"", false, 1},
        {"inbound_with_the_wrapper", "channel=\"inbound\" framing=\"wrapper\" server_wport=\"3\"", true, 3},
        {"inbound_with_hdlc", "channel=\"inbound\" framing=\"hdlc\"", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(kGrayList, QByteArray("<gray_list_meters><meter meter_id=\"5\" ip=\"10.0.0.5\" port=\"4059\" ")
                                  + c.attributes + "/></gray_list_meters>");
        GrayMeterListSettings gray_list;
        const GrayListParameters& m = gray_list.get_gray_list_meters().at(5);
        EXPECT_EQ(m.wrapper, c.wrapper);
        EXPECT_EQ(m.server_wport, c.server_wport);
        const GrayList copy = gray_list.get_gray_list_meters();
        gray_list.set_gray_list(copy);
        GrayMeterListSettings reloaded;
        const GrayListParameters& r = reloaded.get_gray_list_meters().at(5);
        EXPECT_EQ(r.wrapper, c.wrapper);
        EXPECT_EQ(r.server_wport, c.server_wport);
        EXPECT_EQ(r.inbound, std::string(c.attributes).find("inbound") != std::string::npos);
        EXPECT_EQ(r.ip, "10.0.0.5");
        EXPECT_EQ(r.port, 4059);
    }
}

TEST_F(GrayListTest, values_read_as_0_or_cut_to_16_bits_are_named_in_a_warning)
{
    struct Case {
        const char* name;
        const char* body;
        std::vector<std::string> expected;
        std::vector<std::string> logs;
    };
    const Case cases[] = {
        {"port above 65535", R"(<meter meter_id="1" password="p" meter_address="0" ip="h" port="70000"/>)",
         {"1 [p] 0 [h] 4464"},
         {"WARNING: gray_list.xml meter 1 (element 0) port: 70000 is no port, read as 4464"}},
        {"number not a number",
         R"(<meter meter_id="5" ip="h" port="80"/><meter meter_id="12ab" meter_address="x7" ip="h" port="80"/>)",
         {"0 [] 0 [h] 80", "5 [] 0 [h] 80"},
         {"WARNING: gray_list.xml meter 0 (element 1) meter_id: \"12ab\" is not a number, read as 0",
          "WARNING: gray_list.xml meter 0 (element 1) meter_address: \"x7\" is not a number, read as 0"}},
        {"missing number and port", R"(<meter ip="h"/>)", {"0 [] 0 [h] 0"},
         {"WARNING: gray_list.xml meter 0 (element 0) meter_id: missing, read as 0",
          "WARNING: gray_list.xml meter 0 (element 0) port: missing, read as 0"}},
        // An address left out is derived from the meter number: nothing to warn about.
        {"as the service writes it", R"(<meter meter_id="7" password="" ip="h" port="1"/>)", {"7 [] 0 [h] 1"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(kGrayList, QByteArray("<!DOCTYPE gray_list_meters>\n<gray_list_meters>") + c.body
                       + "</gray_list_meters>\n");
        clear_captured_logs();
        GrayMeterListSettings gray_list;
        EXPECT_EQ(describe(gray_list.get_gray_list_meters()), c.expected);
        EXPECT_EQ(captured_logs(), c.logs);
    }
}

TEST_F(GrayListTest, security_attributes_are_read_kept_and_refused_without_their_value)
{
    struct Case {
        const char* name;
        const char* attributes;
        const char* expected;  // auth security keys-set
        const char* warning;   // part of the warning, or ""
    };
    const Case cases[] = {
        {"plain_meter_keeps_its_meaning", "", "high none ---", ""},
        {"ciphered_meter",
         "auth=\"high_gmac\" security=\"authenticated_encrypted\" block_cipher_key=\"000102030405060708090A0B0C0D0E0F\" "
         "authentication_key=\"D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF\" master_key=\"101112131415161718191a1b1c1d1e1f\"",
         "high_gmac authenticated_encrypted bam", ""},
        {"low_password", "auth=\"low\"", "low none ---", ""},
        {"unknown_auth", "auth=\"gmac\"", "high none ---", "auth: \"gmac\" is not low, high or high_gmac"},
        {"unknown_security", "security=\"strong\"", "high none ---", "security: \"strong\" is not none"},
        {"short_key",
         "auth=\"high_gmac\" block_cipher_key=\"000102030405060708090A0B0C0D0E\" "
         "authentication_key=\"D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF\"",
         "high_gmac none -a-", "block_cipher_key: needs 32 hex digits, got 30 characters, not set"},
        {"ciphering_without_keys", "security=\"encrypted\"", "high encrypted ---",
         "block_cipher_key and authentication_key missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(kGrayList, QByteArray("<!DOCTYPE gray_list_meters>\n<gray_list_meters><meter meter_id=\"5\" port=\"0\" ")
                                  + c.attributes + "/></gray_list_meters>\n");
        QStringList warnings;
        GrayList list;
        QFile f(path(kGrayList));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        ASSERT_TRUE(parse_gray_list_xml(f.readAll(), list, nullptr, &warnings));
        ASSERT_EQ(list.size(), 1u);
        const GrayListParameters& m = list.at(5);
        const std::string got = std::string(auth_text(m.auth)) + " " + ciphering_text(m.security) + " "
            + (m.block_cipher_key.is_set() ? "b" : "-") + (m.authentication_key.is_set() ? "a" : "-")
            + (m.master_key.is_set() ? "m" : "-");
        EXPECT_EQ(got, c.expected);
        const QString all = warnings.join('\n');
        if (*c.warning) {
            EXPECT_TRUE(all.contains(QString::fromUtf8(c.warning))) << all.toStdString();
        } else {
            EXPECT_TRUE(all.isEmpty()) << all.toStdString();
        }
        EXPECT_FALSE(all.contains("0A0B0C0D0E", Qt::CaseInsensitive));
        // Written back: the same meaning, and plain meters' lines without the new attributes.
        GrayList again;
        ASSERT_TRUE(parse_gray_list_xml(gray_list_to_xml(list), again));
        EXPECT_EQ(again.at(5).auth, m.auth);
        EXPECT_EQ(again.at(5).security, m.security);
        EXPECT_TRUE(again.at(5).master_key.same_as(m.master_key));
        EXPECT_TRUE(again.at(5).block_cipher_key.same_as(m.block_cipher_key));
        if (std::string(c.name) == "plain_meter_keeps_its_meaning") {
            EXPECT_TRUE(gray_list_to_xml(list).contains("<meter meter_id=\"5\" password=\"\" meter_address=\"0\" ip=\"\" port=\"0\"/>"))
                << gray_list_to_xml(list).toStdString();
        }
    }
}
