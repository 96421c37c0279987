// The outbox file keeps every message that was written whole, whatever happened to the process.
#include "log_capture.h"
#include "outbox_store.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

namespace {
QByteArray body_of(quint64 seq)
{
    // Varying lengths, zero bytes included: the file must not care.
    QByteArray b = QByteArray::number(seq) + ':';
    for (quint64 i = 0; i < 50 + (seq * 37) % 700; ++i)
        b.append(static_cast<char>((seq + i) % 256));
    return b;
}

QByteArray key_of(quint64 seq) { return "none.0.ul.zelkor1_stm.varnok5." + QByteArray::number(seq % 7); }

struct Loaded {
    std::deque<OutboxStore::Record> records;
    bool all_intact = true; // every record reads back as written for its seq
};

Loaded load(const QString& path)
{
    Loaded out;
    OutboxStore store(path);
    EXPECT_TRUE(store.open(out.records));
    for (const auto& r : out.records) {
        QByteArray key, body;
        if (!store.read(r, key, body) || key != key_of(r.seq) || body != body_of(r.seq))
            out.all_intact = false;
    }
    return out;
}

bool contiguous(const std::deque<OutboxStore::Record>& records)
{
    for (size_t i = 1; i < records.size(); ++i)
        if (records[i].seq != records[i - 1].seq + 1)
            return false;
    return true;
}

class OutboxStoreTest : public ::testing::Test {
protected:
    QString path() const { return dir_.filePath(QStringLiteral("uplink_outbox.dat")); }
    std::vector<OutboxStore::Record> write_messages(int count)
    {
        OutboxStore store(path());
        std::deque<OutboxStore::Record> live;
        EXPECT_TRUE(store.open(live));
        std::vector<OutboxStore::Record> written;
        for (int i = 0; i < count; ++i) {
            OutboxStore::Record r;
            const quint64 seq = live.size() + written.size() + 1;
            EXPECT_TRUE(store.append(key_of(seq), body_of(seq), r));
            EXPECT_EQ(r.seq, seq);
            written.push_back(r);
        }
        return written;
    }
    void damage(qint64 offset, bool cut)
    {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        if (cut) {
            ASSERT_TRUE(f.resize(offset));
        } else {
            ASSERT_TRUE(f.seek(offset));
            char c = 0;
            ASSERT_TRUE(f.getChar(&c));
            ASSERT_TRUE(f.seek(offset));
            ASSERT_TRUE(f.putChar(static_cast<char>(c ^ 0x5A)));
        }
    }

    LogCapture log_;
    QTemporaryDir dir_;
};
} // namespace

TEST_F(OutboxStoreTest, messages_come_back_in_order_and_removed_ones_stay_removed)
{
    write_messages(20);
    Loaded all = load(path());
    ASSERT_EQ(all.records.size(), 20u);
    EXPECT_EQ(all.records.front().seq, 1u);
    EXPECT_TRUE(contiguous(all.records) && all.all_intact);
    {
        OutboxStore store(path());
        std::deque<OutboxStore::Record> live;
        ASSERT_TRUE(store.open(live));
        store.remove_up_to(12);
        OutboxStore::Record r;
        ASSERT_TRUE(store.append(key_of(21), body_of(21), r));
        EXPECT_EQ(r.seq, 21u);
    }
    Loaded rest = load(path());
    ASSERT_EQ(rest.records.size(), 9u);
    EXPECT_EQ(rest.records.front().seq, 13u);
    EXPECT_TRUE(contiguous(rest.records) && rest.all_intact);
}

TEST_F(OutboxStoreTest, a_rewrite_keeps_only_the_live_messages_and_a_clear_empties_the_file)
{
    write_messages(30);
    {
        OutboxStore store(path());
        std::deque<OutboxStore::Record> live;
        ASSERT_TRUE(store.open(live));
        live.erase(live.begin(), live.begin() + 25);
        const qint64 before = store.file_size();
        ASSERT_TRUE(store.rewrite(live));
        EXPECT_LT(store.file_size(), before / 2);
        QByteArray key, body;
        ASSERT_TRUE(store.read(live.front(), key, body)); // offsets now point into the new file
        EXPECT_EQ(body, body_of(26));
    }
    Loaded rest = load(path());
    ASSERT_EQ(rest.records.size(), 5u);
    EXPECT_EQ(rest.records.front().seq, 26u);
    EXPECT_TRUE(rest.all_intact);
    {
        OutboxStore store(path());
        std::deque<OutboxStore::Record> live;
        ASSERT_TRUE(store.open(live));
        store.clear();
    }
    EXPECT_TRUE(load(path()).records.empty());
    EXPECT_FALSE(QFile::exists(path() + QStringLiteral(".tmp")));
    // Numbering goes on after a restart, so a stale record can never pass for a new one.
    OutboxStore store(path());
    std::deque<OutboxStore::Record> live;
    ASSERT_TRUE(store.open(live));
    OutboxStore::Record r;
    ASSERT_TRUE(store.append(key_of(31), body_of(31), r));
    EXPECT_EQ(r.seq, 31u);
}

// A record torn by a kill, or damaged on disk, is cut off with everything after it; what came before
// survives and the file takes new messages again.
TEST_F(OutboxStoreTest, a_torn_or_damaged_record_is_cut_off_on_load)
{
    struct Case {
        const char* name;
        int record;   // which of the three records is hit
        qint64 delta; // offset into that record
        bool cut;     // cut the file there, or flip a byte there
        size_t kept;
    };
    const Case cases[] = {
        {"cut one byte into the last header", 2, 1, true, 2},
        {"cut after the last header", 2, 8, true, 2},
        {"cut one byte short of the end", 2, -1, true, 2},
        {"flipped length of the last record", 2, 0, false, 2},
        {"flipped byte in the last body", 2, 40, false, 2},
        {"flipped byte in the middle record", 1, 30, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path());
        const auto written = write_messages(3);
        const auto& hit = written[static_cast<size_t>(c.record)];
        damage(c.delta < 0 ? hit.offset + hit.size + c.delta : hit.offset + c.delta, c.cut);
        const QString warnings_before = log_.easylog_text();

        Loaded after = load(path());
        EXPECT_EQ(after.records.size(), c.kept);
        EXPECT_TRUE(after.all_intact);
        EXPECT_EQ(QFile(path()).size(), written[c.kept].offset);
        EXPECT_GT(log_.easylog_text().count(QStringLiteral("Outbox. Damaged or incomplete record at byte")),
                  warnings_before.count(QStringLiteral("Outbox. Damaged or incomplete record at byte")));

        write_messages(1);
        Loaded again = load(path());
        EXPECT_EQ(again.records.size(), c.kept + 1);
        EXPECT_TRUE(again.all_intact && contiguous(again.records));
    }
}

TEST_F(OutboxStoreTest, a_foreign_file_is_moved_aside_and_a_new_outbox_started)
{
    {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not an outbox at all");
    }
    EXPECT_TRUE(load(path()).records.empty());
    EXPECT_TRUE(QFile::exists(path() + QStringLiteral(".corrupt")));
    EXPECT_TRUE(log_.easylog_text().contains(QStringLiteral("is not an outbox file; moved aside to")));
    write_messages(2);
    EXPECT_EQ(load(path()).records.size(), 2u);
}

// A writer killed with SIGKILL at an arbitrary moment, again and again: every append it completed
// (and reported) is there after the next load, nothing is garbled, and a removal it completed holds.
TEST_F(OutboxStoreTest, a_writer_killed_at_any_moment_loses_no_completed_append)
{
    quint64 reported_append = 0;
    quint64 reported_removal = 0;
    for (int round = 0; round < 6; ++round) {
        int pipe_fd[2];
        ASSERT_EQ(::pipe(pipe_fd), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fd[0]);
            OutboxStore store(path());
            std::deque<OutboxStore::Record> live;
            if (!store.open(live))
                ::_exit(2);
            quint64 seq = live.empty() ? 0 : live.back().seq;
            for (;;) {
                OutboxStore::Record r;
                ++seq;
                if (!store.append(key_of(seq), body_of(seq), r) || r.seq != seq)
                    ::_exit(3);
                live.push_back(r);
                char line[32];
                int n = std::snprintf(line, sizeof line, "A%llu\n", static_cast<unsigned long long>(seq));
                if (::write(pipe_fd[1], line, static_cast<size_t>(n)) != n)
                    ::_exit(4);
                if (seq % 97 == 0) { // now and then: the broker confirmed the oldest ones
                    const quint64 upto = live[live.size() / 2].seq;
                    store.remove_up_to(upto);
                    while (live.front().seq <= upto)
                        live.pop_front();
                    if (seq % 3 == 0 && !store.rewrite(live))
                        ::_exit(5);
                    n = std::snprintf(line, sizeof line, "R%llu\n", static_cast<unsigned long long>(upto));
                    if (::write(pipe_fd[1], line, static_cast<size_t>(n)) != n)
                        ::_exit(4);
                }
            }
        }
        ::close(pipe_fd[1]);
        // Let it run a varying while, then kill it wherever it is.
        const quint64 kill_after = reported_append + 300 + static_cast<quint64>(round) * 211;
        QByteArray pending;
        bool killed = false;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(pipe_fd[0], buf, sizeof buf);
            if (n <= 0)
                break;
            pending.append(buf, static_cast<int>(n));
            int end;
            while ((end = pending.indexOf('\n')) >= 0) {
                const QByteArray line = pending.left(end);
                pending.remove(0, end + 1);
                (line[0] == 'A' ? reported_append : reported_removal) = line.mid(1).toULongLong();
            }
            if (!killed && reported_append >= kill_after) {
                ::kill(child, SIGKILL);
                killed = true;
            }
        }
        ::close(pipe_fd[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer failed, status " << status;

        Loaded after = load(path());
        ASSERT_FALSE(after.records.empty());
        EXPECT_TRUE(after.all_intact);
        EXPECT_TRUE(contiguous(after.records));
        EXPECT_GE(after.records.back().seq, reported_append);
        EXPECT_LE(after.records.back().seq, reported_append + 1); // at most the append it was inside
        EXPECT_GT(after.records.front().seq, reported_removal);
        reported_append = after.records.back().seq;
    }
}
