// Client invocation counters of ciphered meters over the real service database: a block is stored
// before its first counter goes out, and a restart (even after a crash) never repeats a counter.
#include "invocation_counters.h"
#include "service_db.h"

#include <QTemporaryDir>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

dlms::SecretKey key(const char* hex)
{
    dlms::SecretKey k;
    EXPECT_TRUE(dlms::SecretKey::from_hex(hex, k));
    return k;
}

const dlms::SecretKey kGuek = key("000102030405060708090A0B0C0D0E0F");

// What one session hands out: `count` counters from the settings it was given.
uint64_t run_session(dlms::SecuritySettings s, uint64_t count, uint64_t& last)
{
    uint64_t next = s.invocation_counter;
    uint64_t limit = s.limit;
    for (uint64_t i = 0; i < count; ++i) {
        if (next >= limit && !(s.reserve && s.reserve(next, limit)))
            return next;
        last = next++;
    }
    return next;
}

uint64_t stored_end(ServiceDb& db)
{
    uint64_t end = 0;
    EXPECT_TRUE(db.counter_reserved_end("31000002", kGuek.fingerprint(), end));
    return end;
}

} // namespace

TEST(InvocationCounters, sessions_go_on_from_each_other_within_a_stored_block)
{
    QTemporaryDir dir;
    ServiceDb db(dir.filePath("service_state.db"));
    ASSERT_EQ(db.open(), ServiceDb::Status::Ok);
    InvocationCounters counters(&db);
    dlms::SecuritySettings s;
    ASSERT_TRUE(counters.prepare("31000002", kGuek, s));
    EXPECT_EQ(s.invocation_counter, 1u);
    EXPECT_GE(stored_end(db), s.limit);  // stored before the first counter is used
    uint64_t last = 0;
    counters.used("31000002", kGuek, run_session(s, 25, last));
    dlms::SecuritySettings again;
    ASSERT_TRUE(counters.prepare("31000002", kGuek, again));
    EXPECT_EQ(again.invocation_counter, last + 1);
    // Another key of the same meter counts on its own.
    dlms::SecuritySettings other;
    ASSERT_TRUE(counters.prepare("31000002", key("101112131415161718191A1B1C1D1E1F"), other));
    EXPECT_EQ(other.invocation_counter, 1u);
}

TEST(InvocationCounters, a_restart_after_a_crash_starts_beyond_every_counter_used)
{
    QTemporaryDir dir;
    uint64_t last = 0;
    {
        ServiceDb db(dir.filePath("service_state.db"));
        ASSERT_EQ(db.open(), ServiceDb::Status::Ok);
        InvocationCounters counters(&db);
        dlms::SecuritySettings s;
        ASSERT_TRUE(counters.prepare("31000002", kGuek, s));
        // Longer than a block: the session reserves the next one on the way. No used(): a crash.
        run_session(s, InvocationCounters::kBlock + 10, last);
        EXPECT_GE(stored_end(db), last + 1);
    }
    ServiceDb db(dir.filePath("service_state.db"));
    ASSERT_EQ(db.open(), ServiceDb::Status::Ok);
    InvocationCounters counters(&db);
    dlms::SecuritySettings s;
    ASSERT_TRUE(counters.prepare("31000002", kGuek, s));
    EXPECT_GT(s.invocation_counter, last);
    EXPECT_GE(stored_end(db), s.limit);
}

TEST(InvocationCounters, without_a_stored_reservation_no_counter_is_handed_out)
{
    QTemporaryDir dir;
    ServiceDb db(dir.filePath("service_state.db"));  // never opened: every write fails
    InvocationCounters counters(&db);
    dlms::SecuritySettings s;
    EXPECT_FALSE(counters.prepare("31000002", kGuek, s));
}

// New keys in the middle of a session: the new key's counters start after every counter used so
// far, whatever its own store says, and its block is stored before its first counter goes out.
TEST(InvocationCounters, a_new_key_in_a_session_goes_on_above_the_counters_used)
{
    QTemporaryDir dir;
    ServiceDb db(dir.filePath("service_state.db"));
    ASSERT_EQ(db.open(), ServiceDb::Status::Ok);
    InvocationCounters counters(&db);
    const dlms::SecretKey new_key = key("5A5B5C5D5E5F606162636465666768A1");
    dlms::SecuritySettings s;
    ASSERT_TRUE(counters.prepare("31000002", kGuek, s));
    uint64_t last = 0;
    const uint64_t next = run_session(s, InvocationCounters::kBlock + 5, last);
    counters.used("31000002", kGuek, next);

    dlms::SecuritySettings moved;
    ASSERT_TRUE(counters.prepare("31000002", new_key, moved, next));
    EXPECT_EQ(moved.invocation_counter, next);
    EXPECT_GE(moved.limit, next + InvocationCounters::kMinLeft);
    uint64_t end = 0;
    ASSERT_TRUE(db.counter_reserved_end("31000002", new_key.fingerprint(), end));
    EXPECT_GE(end, moved.limit);
    // The next session under the new key goes on from there, also after a restart.
    counters.used("31000002", new_key, run_session(moved, 10, last));
    dlms::SecuritySettings later;
    ASSERT_TRUE(counters.prepare("31000002", new_key, later));
    EXPECT_EQ(later.invocation_counter, last + 1);
    InvocationCounters restarted(&db);
    dlms::SecuritySettings after_restart;
    ASSERT_TRUE(restarted.prepare("31000002", new_key, after_restart));
    EXPECT_GT(after_restart.invocation_counter, last);
}

namespace {

// The service database, counting the commits that reserve counters.
class CountingStore : public IInvocationCounterStore {
public:
    explicit CountingStore(ServiceDb& db) : db_(db) {}
    bool counter_reserved_end(const std::string& meter, const std::string& key_id, uint64_t& end) override
    {
        return db_.counter_reserved_end(meter, key_id, end);
    }
    bool counter_reserved_ends(std::vector<CounterReservation>& out) override { return db_.counter_reserved_ends(out); }
    bool counter_reserve(const std::vector<CounterReservation>& ends) override
    {
        ++commits;
        return db_.counter_reserve(ends);
    }
    int commits = 0;

private:
    ServiceDb& db_;
};

std::vector<std::pair<std::string, dlms::SecretKey>> fleet(int meters)
{
    std::vector<std::pair<std::string, dlms::SecretKey>> out;
    for (int i = 0; i < meters; ++i)
        out.emplace_back(std::to_string(31000001 + i), kGuek);
    return out;
}

} // namespace

// The gray list's ciphered meters get their blocks in the commit of the first one that needs a
// block; a restart, even after a crash, reserves them anew in one commit and never hands out a
// counter that may have been used before, whether the meter used its block or not.
TEST(InvocationCounters, expected_meters_are_reserved_together_and_never_reuse_a_counter_after_a_restart)
{
    QTemporaryDir dir;
    const auto meters = fleet(5);
    std::map<std::string, uint64_t> last_used;
    {
        ServiceDb db(dir.filePath("service_state.db"));
        ASSERT_EQ(db.open(), ServiceDb::Status::Ok);
        CountingStore store(db);
        InvocationCounters counters(&store);
        counters.expect(meters);
        // Three of the five are read (the others never answer), one of them past its first block.
        for (int i = 0; i < 3; ++i) {
            const std::string& meter = meters[static_cast<std::size_t>(i)].first;
            dlms::SecuritySettings s;
            ASSERT_TRUE(counters.prepare(meter, kGuek, s));
            EXPECT_EQ(s.invocation_counter, 1u);
            const uint64_t count = i == 2 ? InvocationCounters::kBlock + 10 : 25;
            counters.used(meter, kGuek, run_session(s, count, last_used[meter]));
        }
        // One commit for the whole fleet, one more for the meter that ran past its block.
        EXPECT_EQ(store.commits, 2);
        for (const auto& [meter, key] : meters) {
            uint64_t end = 0;
            ASSERT_TRUE(db.counter_reserved_end(meter, key.fingerprint(), end));
            EXPECT_GT(end, last_used[meter]) << meter;  // stored before any counter of it went out
        }
    }  // a crash: nothing more is written
    ServiceDb db(dir.filePath("service_state.db"));
    ASSERT_EQ(db.open(), ServiceDb::Status::Ok);
    CountingStore store(db);
    InvocationCounters counters(&store);
    counters.expect(meters);
    std::map<std::string, uint64_t> ends_before;
    for (const auto& [meter, key] : meters)
        ASSERT_TRUE(db.counter_reserved_end(meter, key.fingerprint(), ends_before[meter]));
    for (const auto& [meter, key] : meters) {
        dlms::SecuritySettings s;
        ASSERT_TRUE(counters.prepare(meter, key, s));
        // Not a counter of the block reserved before the crash: any of them may have been sent.
        EXPECT_GE(s.invocation_counter, ends_before[meter]) << meter;
        EXPECT_GT(s.invocation_counter, last_used[meter]) << meter;
        uint64_t end = 0;
        ASSERT_TRUE(db.counter_reserved_end(meter, key.fingerprint(), end));
        EXPECT_GE(end, s.limit) << meter;
        EXPECT_GE(s.limit, s.invocation_counter + InvocationCounters::kMinLeft) << meter;
    }
    EXPECT_EQ(store.commits, 1);
}

// A meter that is no longer expected (taken out of the gray list) is not reserved with the others.
TEST(InvocationCounters, only_the_meters_expected_now_are_reserved_together)
{
    QTemporaryDir dir;
    ServiceDb db(dir.filePath("service_state.db"));
    ASSERT_EQ(db.open(), ServiceDb::Status::Ok);
    InvocationCounters counters(&db);
    const auto meters = fleet(3);
    counters.expect(meters);
    counters.expect({meters[0], meters[1]});
    dlms::SecuritySettings s;
    ASSERT_TRUE(counters.prepare(meters[0].first, kGuek, s));
    for (const auto& [meter, expected] : {std::pair<std::string, bool>{meters[1].first, true},
                                          std::pair<std::string, bool>{meters[2].first, false}}) {
        uint64_t end = 0;
        ASSERT_TRUE(db.counter_reserved_end(meter, kGuek.fingerprint(), end));
        EXPECT_EQ(end != 0, expected) << meter;
    }
}
