// Client invocation counters of ciphered meters over the real service database: a block is stored
// before its first counter goes out, and a restart (even after a crash) never repeats a counter.
#include "invocation_counters.h"
#include "service_db.h"

#include <QTemporaryDir>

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
