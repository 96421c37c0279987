// New keys for a ciphered meter through its security setup object: wrapped under the master key,
// in force for the rest of the session once the meter confirmed them and for the sessions after;
// without a master key or well-formed keys nothing is sent.
#include "controller_fixture.h"
#include "sim_fixture.h"

#include "dlms/error.h"

namespace {

const char kNewBlockCipherKey[] = "5A5B5C5D5E5F606162636465666768A1";
const char kNewAuthenticationKey[] = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF";
const std::string kSecuritySetup = "0.0.43.0.0.255";

dlms::SecretKey key_of_hex(const char* hex)
{
    dlms::SecretKey k;
    EXPECT_TRUE(dlms::SecretKey::from_hex(hex, k));
    return k;
}

// One entry of the task's value: key id, then the key's 16 bytes.
QByteArray entry(uint8_t id, const char* hex)
{
    return QByteArray(1, static_cast<char>(id)) + QByteArray::fromHex(hex);
}

class KeyTransfer : public ControllerTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(meters.start()) << meters.error().toStdString();
        controller.set_ciphering({0x4B, 0x4B, 0x4B, 0, 0, 0, 0, 1}, &counters);
    }
    // The counters go before the controller (a member of the base fixture), whose destructor would
    // still record the session's last counter in them.
    void TearDown() override { controller.set_ciphering({0x4B, 0x4B, 0x4B, 0, 0, 0, 0, 1}, nullptr); }

    MeterAccessPolicy policy(const char* block_cipher_key, const char* authentication_key, bool master = true) const
    {
        MeterSecurity s;
        s.encrypt_type = EncryptTypes::HighGmac;
        s.ciphering = CipheringPolicy::AuthenticatedEncrypted;
        s.block_cipher_key = key_of_hex(block_cipher_key);
        s.authentication_key = key_of_hex(authentication_key);
        if (master)
            s.master_key = key_of_hex(kSimMasterKey);
        MeterAccessPolicy p;
        p.meter_id = "7101";
        p.security_list = {s};
        return p;
    }

    Outcome transfer(const QByteArray& value)
    {
        return request([&] {
            controller.do_action_for_object(object(64, kSecuritySetup), 2, TypedValue{9, value});
        });
    }

    std::string connect_with(const MeterAccessPolicy& p)
    {
        controller.reset_connection_from_meter(meters.device(0));
        return connect_meter(meters.device(0), p).back();
    }

    InvocationCounters counters;
    SimulatedMeters meters{{ciphered_meter(7101)}};
};

TEST_F(KeyTransfer, confirmed_keys_carry_the_rest_of_the_session_and_the_next_ones)
{
    ASSERT_EQ(connect_with(policy(kSimBlockCipherKey, kSimAuthenticationKey)), "state_changed(3)");
    const Outcome done = transfer(entry(0, kNewBlockCipherKey) + entry(2, kNewAuthenticationKey));
    ASSERT_EQ(done.name, "object_action_done") << signals_.joined();
    EXPECT_EQ(done.code, 0);
    // The same session reads on under the new keys, with counters that go on.
    const uint64_t counter_before = controller.client()->security().next_counter();
    EXPECT_EQ(read(dlms::cosem_class::Clock, "0.0.1.0.0.255", 2).code, 0) << signals_.joined();
    EXPECT_GT(controller.client()->security().next_counter(), counter_before);

    // Later sessions: the old keys are refused, the new ones taken.
    EXPECT_EQ(connect_with(policy(kSimBlockCipherKey, kSimAuthenticationKey)), "state_changed(4)");
    ASSERT_EQ(connect_with(policy(kNewBlockCipherKey, kNewAuthenticationKey)), "state_changed(3)");
    EXPECT_EQ(read(dlms::cosem_class::Clock, "0.0.1.0.0.255", 2).code, 0) << signals_.joined();
}

TEST_F(KeyTransfer, only_the_authentication_key_changes_when_only_it_is_sent)
{
    ASSERT_EQ(connect_with(policy(kSimBlockCipherKey, kSimAuthenticationKey)), "state_changed(3)");
    ASSERT_EQ(transfer(entry(2, kNewAuthenticationKey)).code, 0) << signals_.joined();
    EXPECT_EQ(read(dlms::cosem_class::Clock, "0.0.1.0.0.255", 2).code, 0) << signals_.joined();
    ASSERT_EQ(connect_with(policy(kSimBlockCipherKey, kNewAuthenticationKey)), "state_changed(3)");
    EXPECT_EQ(read(dlms::cosem_class::Clock, "0.0.1.0.0.255", 2).code, 0) << signals_.joined();
}

// Keys wrapped under another master key do not open in the meter: it refuses, and the session and
// later ones go on with the keys they had.
TEST_F(KeyTransfer, a_refused_transfer_changes_no_key)
{
    MeterAccessPolicy wrong = policy(kSimBlockCipherKey, kSimAuthenticationKey);
    wrong.security_list[0].master_key = key_of_hex(kNewAuthenticationKey);
    ASSERT_EQ(connect_with(wrong), "state_changed(3)");
    const Outcome refused = transfer(entry(0, kNewBlockCipherKey));
    EXPECT_EQ(refused.name, "error_request") << signals_.joined();
    EXPECT_EQ(read(dlms::cosem_class::Clock, "0.0.1.0.0.255", 2).code, 0) << signals_.joined();
    ASSERT_EQ(connect_with(policy(kSimBlockCipherKey, kSimAuthenticationKey)), "state_changed(3)");
    EXPECT_EQ(read(dlms::cosem_class::Clock, "0.0.1.0.0.255", 2).code, 0) << signals_.joined();
}

// Nothing reaches the meter: the request ends at once and the session goes on with its keys.
TEST_F(KeyTransfer, without_master_key_or_with_malformed_keys_nothing_is_sent)
{
    const struct {
        const char* why;
        bool master;
        QByteArray value;
    } cases[] = {
        {"no master key", false, entry(0, kNewBlockCipherKey)},
        {"a key without its id", true, QByteArray::fromHex(kNewBlockCipherKey)},
        {"unknown key id", true, entry(1, kNewBlockCipherKey)},
        {"the same key twice", true, entry(0, kNewBlockCipherKey) + entry(0, kNewBlockCipherKey)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_EQ(connect_with(policy(kSimBlockCipherKey, kSimAuthenticationKey, c.master)), "state_changed(3)");
        const uint64_t actions = meters.model(0).counters().actions;
        const Outcome o = transfer(c.value);
        EXPECT_EQ(o.name, "error_request");
        EXPECT_EQ(o.code, dlms::InvalidParameter);
        EXPECT_EQ(meters.model(0).counters().actions, actions);
        EXPECT_EQ(read(dlms::cosem_class::Clock, "0.0.1.0.0.255", 2).code, 0) << signals_.joined();
    }
    EXPECT_EQ(connect_with(policy(kSimBlockCipherKey, kSimAuthenticationKey)), "state_changed(3)");
}

}  // namespace
