// Ciphered meters: suite 0 with each policy, HLS-GMAC, and what such a meter refuses: plain
// requests, wrong keys and invocation counters it has already seen.
#include <QTemporaryFile>

#include "dlms/cosem_data.h"
#include "dlms/cosem_profile_generic.h"
#include "dlms/error.h"
#include "dlms/hdlc_frame.h"
#include "dlms/key_wrap.h"
#include "sim_config.h"
#include "sim_fixture.h"

using namespace sim_test;
using dlms::Authentication;
using dlms::SecurityPolicy;

namespace {

// Each key is 32 hex digits, the 16 bytes that suite 0 needs for AES-128.
constexpr char kGuek[] = "000102030405060708090A0B0C0D0E0F";
constexpr char kAk[] = "D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF";

// The text may contain spaces between the bytes, as the request written out further down does.
dlms::Bytes hex_bytes(const char* text)
{
    dlms::Bytes b;
    EXPECT_TRUE(dlms::from_hex(text, b));
    return b;
}

// Sets up the meter's side with GMAC authentication and both keys, whatever the policy. The master
// key is left alone; the key transfer test adds it before the start.
sim::SimulatorConfig ciphered_config(SecurityPolicy policy)
{
    sim::SimulatorConfig c = test_config();
    c.authentication = Authentication::HighGmac;
    c.security = policy;
    EXPECT_TRUE(dlms::SecretKey::from_hex(kGuek, c.keys.block_cipher_key));
    EXPECT_TRUE(dlms::SecretKey::from_hex(kAk, c.keys.authentication_key));
    return c;
}

// The client's side of ciphered_config(). Tests vary two things: the counter, to start below or
// above what the meter has seen, and guek, to present a key the meter does not have.
dlms::SessionSettings ciphered_client(uint16_t physical, SecurityPolicy policy, uint32_t counter = 1,
                                      const char* guek = kGuek)
{
    dlms::SessionSettings s = SimClient::settings(physical, Authentication::High, "");
    // Replaces the Authentication::High that the base settings were made with, so it has to come
    // after them.
    s.authentication = Authentication::HighGmac;
    s.security.policy = policy;
    EXPECT_TRUE(dlms::SecretKey::from_hex(guek, s.security.keys.block_cipher_key));
    EXPECT_TRUE(dlms::SecretKey::from_hex(kAk, s.security.keys.authentication_key));
    // All clients built here share this title of eight bytes. The title and the invocation counter
    // together form the GCM nonce, so to the meter they are one client whose counter must keep
    // rising.
    s.security.system_title = {'T', 'E', 'S', 'T', 0, 0, 0, 1};
    s.security.invocation_counter = counter;
    return s;
}

// The name becomes the last part of the gtest name, so it may hold only letters, digits and
// underscores and must be unique in the list.
struct PolicyCase {
    const char* name;
    SecurityPolicy policy;
    bool general_glo;
};

class CipheredMeterTest : public SimTest, public ::testing::WithParamInterface<PolicyCase> {};

}  // namespace

TEST_P(CipheredMeterTest, associates_with_gmac_and_reads_a_profile_in_ciphered_blocks)
{
    start(ciphered_config(GetParam().policy));
    dlms::SessionSettings s = ciphered_client(address(), GetParam().policy);
    // This goes to the client alone. The meter's configuration is the same for
    // "authenticated_encrypted" and "general_glo", so the meter has to cope with either form.
    s.security.general_glo = GetParam().general_glo;
    SimClient cl(s);
    ASSERT_EQ(cl.open(port()), 0);
    // The meter's title is not configured on the client; the session learns it during the
    // association. The expected value is derived from the meter number, which is also read below
    // as text.
    EXPECT_EQ(cl.session().security().peer_system_title(), sim::meter_system_title(12345678));
    auto& number = cl.object<dlms::DataObject>(dlms::cosem_class::Data, "0.0.96.1.0.255");
    ASSERT_EQ(cl.get(number, 2), 0);
    EXPECT_EQ(number.value().text(), "12345678");
    auto& hours = cl.object<dlms::ProfileGenericObject>(dlms::cosem_class::ProfileGeneric, "1.0.99.1.0.255");
    ASSERT_EQ(cl.get(hours, 3), 0);
    ASSERT_EQ(cl.get(hours, 2, dlms::EntrySelector::from_count(1, 48)), 0);  // more than one block
    EXPECT_EQ(hours.buffer().size(), 48u);
    EXPECT_EQ(cl.disconnect(), 0);
    // Checked after the disconnect, so the release of the association must not count as an error
    // or as a second association.
    EXPECT_EQ(sim_->meter(0).counters().associations, 1u);
    EXPECT_EQ(sim_->meter(0).counters().errors, 0u);
}

// "gmac_only" pairs the GMAC login with policy None, since ciphered_config() sets the
// authentication regardless of the policy. That covers a meter whose messages after the login are
// not protected.
INSTANTIATE_TEST_SUITE_P(EachPolicy, CipheredMeterTest,
                         ::testing::Values(PolicyCase{"gmac_only", SecurityPolicy::None, false},
                                           PolicyCase{"authenticated", SecurityPolicy::Authenticated, false},
                                           PolicyCase{"encrypted", SecurityPolicy::Encrypted, false},
                                           PolicyCase{"authenticated_encrypted", SecurityPolicy::AuthenticatedEncrypted, false},
                                           PolicyCase{"general_glo", SecurityPolicy::AuthenticatedEncrypted, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTest, ciphered_meter_refuses_a_plain_association)
{
    start(ciphered_config(SecurityPolicy::AuthenticatedEncrypted));
    auto cl = client(Authentication::High);
    ASSERT_TRUE(cl->connect_tcp(port()));
    // Connecting, SNRM and association are separate steps here, which pins the refusal to the
    // association: the HDLC link itself still comes up.
    ASSERT_EQ(cl->snrm(), 0);
    EXPECT_NE(cl->associate(), 0);
    EXPECT_EQ(sim_->meter(0).counters().associations, 0u);
}

TEST_F(SimTest, ciphered_meter_refuses_wrong_keys_as_a_failed_authentication)
{
    start(ciphered_config(SecurityPolicy::AuthenticatedEncrypted));
    // kAk stands in as the block cipher key while the authentication key stays right, so one wrong
    // key out of two is enough for the refusal.
    SimClient cl(ciphered_client(address(), SecurityPolicy::AuthenticatedEncrypted, 1, kAk));
    ASSERT_TRUE(cl.connect_tcp(port()));
    ASSERT_EQ(cl.snrm(), 0);
    EXPECT_EQ(cl.associate(), dlms::AuthenticationFailed);
    EXPECT_EQ(sim_->meter(0).counters().associations, 0u);
}

TEST_F(SimTest, ciphered_meter_refuses_a_counter_it_has_seen_in_an_earlier_association)
{
    start(ciphered_config(SecurityPolicy::AuthenticatedEncrypted));
    {
        // The inner scope destroys this client before the next one connects. Its messages use the
        // counter values from 100 up.
        SimClient first(ciphered_client(address(), SecurityPolicy::AuthenticatedEncrypted, 100));
        ASSERT_EQ(first.open(port()), 0);
        ASSERT_EQ(first.disconnect(), 0);
    }
    {
        // The same client title starting again at 100: a replay of the first association.
        SimClient again(ciphered_client(address(), SecurityPolicy::AuthenticatedEncrypted, 100));
        ASSERT_TRUE(again.connect_tcp(port()));
        ASSERT_EQ(again.snrm(), 0);
        EXPECT_EQ(again.associate(), dlms::AuthenticationFailed);
        (void)again.disconnect();
    }
    // 200 lies above all that the first client used, so the same title is accepted again: the
    // refusal in between did not lock it out.
    SimClient later(ciphered_client(address(), SecurityPolicy::AuthenticatedEncrypted, 200));
    EXPECT_EQ(later.open(port()), 0);
    // The first and the last client make two; the refused one is not counted.
    EXPECT_EQ(sim_->meter(0).counters().associations, 2u);
}

TEST_F(SimTest, ciphered_meter_answers_a_plain_request_with_an_exception_only)
{
    start(ciphered_config(SecurityPolicy::AuthenticatedEncrypted));
    SimClient cl(ciphered_client(address(), SecurityPolicy::AuthenticatedEncrypted));
    ASSERT_EQ(cl.open(port()), 0);
    // GET of the meter number in clear, on the HDLC sequence of the association.
    const dlms::Frames plain =
        cl.session().link().i_frames(hex_bytes("C0 01 C1 00 01 00 00 60 01 00 FF 02 00"));
    // The request has to fit into one frame, since a single frame is sent below and a single one
    // is parsed as the answer.
    ASSERT_EQ(plain.size(), 1u);
    cl.send(plain.front());
    const dlms::Bytes raw = cl.read_raw(200);
    dlms::HdlcFrame f;
    std::size_t used = 0;
    ASSERT_EQ(dlms::parse_frame(raw, 0, f, used), dlms::ParseStatus::Frame);
    // The first three bytes of the information field are the LLC header, so the tag of the APDU is
    // the fourth byte, at index 3.
    ASSERT_GE(f.info.size(), 4u);
    EXPECT_EQ(f.info[3], dlms::apdu::ExceptionResponse);
    // The refused request must not reach the GET service at all, so its counter stays at zero
    // although an answer was sent.
    EXPECT_EQ(sim_->meter(0).counters().gets, 0u);
}

TEST(SimKeyFile, reads_the_three_keys_and_names_a_bad_line_without_its_value)
{
    struct Case {
        const char* name;
        const char* text;
        bool ok;
    };
    // The failing keys miss the 32 digits by a little: the short one has 30 and the odd one 33.
    // The second case has no authentication key and still passes, so reading the file does not
    // demand a full set.
    const Case cases[] = {
        {"both keys", "block_cipher_key=000102030405060708090A0B0C0D0E0F\nauthentication_key=D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF\n", true},
        {"with master key and comment", "# keys\nblock_cipher_key=000102030405060708090A0B0C0D0E0F\n"
                                        "master_key=10848E964C4ACEC7E8816698A5A5ACAD\n", true},
        {"short key", "block_cipher_key=000102030405060708090A0B0C0D0E\n", false},
        {"odd hex", "authentication_key=D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDFA\n", false},
        {"unknown name", "broadcast_key=000102030405060708090A0B0C0D0E0F\n", false},
        {"no equals sign", "000102030405060708090A0B0C0D0E0F\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryFile file;
        ASSERT_TRUE(file.open());
        file.write(c.text);
        // The reader opens the file by name, so the text must leave this object's buffer first.
        file.flush();
        // A new configuration for each case keeps the keys of an earlier one from carrying over.
        sim::SimulatorConfig config;
        QString error;
        EXPECT_EQ(sim::read_key_file(file.fileName(), config, error), c.ok) << error.toStdString();
        // Each bad text contains one of these two fragments, so an error message that quoted the
        // key would be caught.
        if (!c.ok) {
            EXPECT_FALSE(error.contains(QStringLiteral("0A0B0C"), Qt::CaseInsensitive));
            EXPECT_FALSE(error.contains(QStringLiteral("D0D1D2"), Qt::CaseInsensitive));
        }
    }
}

TEST(SimPlan, ciphering_without_keys_is_refused)
{
    sim::SimulatorConfig c = test_config();
    // Only the authentication is changed and no key is set, so GMAC alone is enough to require
    // keys. The refusal comes while planning, before a meter runs, and its text points to the
    // key-file option.
    c.authentication = Authentication::HighGmac;
    std::vector<sim::MeterPlan> plans;
    QString error;
    EXPECT_FALSE(sim::plan_meters(c, plans, error));
    EXPECT_TRUE(error.contains(QStringLiteral("key-file")));
}

namespace {

constexpr char kMaster[] = "10848E964C4ACEC7E8816698A5A5ACAD";
constexpr char kNewGuek[] = "202122232425262728292A2B2C2D2E2F";
constexpr char kNewAk[] = "303132333435363738393A3B3C3D3E3F";

// Builds the argument of the key transfer: an array of pairs, each with a key id and the key
// wrapped under master. Id 0 carries the block cipher key and id 2 the authentication key.
dlms::Value key_transfer(const char* master, const char* guek, const char* ak)
{
    dlms::SecretKey kek, k1, k2;
    EXPECT_TRUE(dlms::SecretKey::from_hex(master, kek));
    EXPECT_TRUE(dlms::SecretKey::from_hex(guek, k1));
    EXPECT_TRUE(dlms::SecretKey::from_hex(ak, k2));
    dlms::Bytes w1, w2;
    EXPECT_EQ(dlms::wrap_key(kek, k1, w1), dlms::Ok);
    EXPECT_EQ(dlms::wrap_key(kek, k2, w2), dlms::Ok);
    return dlms::Value::array(
        {dlms::Value::structure({dlms::Value::enumeration(0), dlms::Value::octet_string(w1)}),
         dlms::Value::structure({dlms::Value::enumeration(2), dlms::Value::octet_string(w2)})});
}

}  // namespace

TEST_F(SimTest, key_transfer_puts_the_new_keys_in_force_after_its_answer)
{
    sim::SimulatorConfig c = ciphered_config(SecurityPolicy::AuthenticatedEncrypted);
    ASSERT_TRUE(dlms::SecretKey::from_hex(kMaster, c.master_key));
    start(c);
    {
        SimClient cl(ciphered_client(address(), SecurityPolicy::AuthenticatedEncrypted, 1));
        ASSERT_EQ(cl.open(port()), 0);
        auto& setup = cl.object<dlms::CosemObject>(64, "0.0.43.0.0.255");
        ASSERT_EQ(cl.get(setup, 5), 0);
        EXPECT_EQ(cl.reply().value().bytes(), sim::meter_system_title(12345678));
        // Wrapped under another master key: refused, nothing changes.
        const dlms::Value wrong = key_transfer(kNewAk, kNewGuek, kNewAk);
        EXPECT_EQ(cl.action(setup, 2, &wrong), dlms::OtherReason);
        const dlms::Value transfer = key_transfer(kMaster, kNewGuek, kNewAk);
        // The client still holds the old keys, so it can read this answer only if the meter
        // switches after sending it.
        ASSERT_EQ(cl.action(setup, 2, &transfer), 0);
        (void)cl.disconnect();
    }
    // Starts at 100, well above the few values used so far, so that the refusal is due to the old
    // keys and not to a counter already seen.
    SimClient old_keys(ciphered_client(address(), SecurityPolicy::AuthenticatedEncrypted, 100));
    ASSERT_TRUE(old_keys.connect_tcp(port()));
    ASSERT_EQ(old_keys.snrm(), 0);
    EXPECT_EQ(old_keys.associate(), dlms::AuthenticationFailed);
    (void)old_keys.disconnect();
    // The counter begins at 1 again, a value this title has already used under the old keys. The
    // meter must accept it, so the new keys start a new count.
    dlms::SessionSettings s = ciphered_client(address(), SecurityPolicy::AuthenticatedEncrypted, 1);
    ASSERT_TRUE(dlms::SecretKey::from_hex(kNewGuek, s.security.keys.block_cipher_key));
    ASSERT_TRUE(dlms::SecretKey::from_hex(kNewAk, s.security.keys.authentication_key));
    SimClient new_keys(s);
    EXPECT_EQ(new_keys.open(port()), 0);
}
