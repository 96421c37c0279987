// The single-instance guard driven in-process, with its key files in a scratch temporary directory.
#include "single_instance.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <linux/magic.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <vector>

namespace {
class SingleInstanceGuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        saved_tmpdir_ = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(dir_.path()));
    }
    void TearDown() override
    {
        if (saved_tmpdir_.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", saved_tmpdir_);
    }

    QTemporaryDir dir_;
    QByteArray saved_tmpdir_;
};
} // namespace

TEST_F(SingleInstanceGuardTest, second_guard_is_refused_until_the_first_ends)
{
    auto first = std::make_unique<SingleInstanceGuard>();
    ASSERT_TRUE(first->acquire());
    EXPECT_TRUE(first->problem().isEmpty()) << first->problem().toStdString();
    {
        SingleInstanceGuard second;
        EXPECT_FALSE(second.acquire());
        EXPECT_TRUE(second.problem().isEmpty());
    }
    first.reset();
    SingleInstanceGuard third;
    EXPECT_TRUE(third.acquire());
    EXPECT_TRUE(third.problem().isEmpty()) << third.problem().toStdString();
}

// The system key of the segment comes from the inode of its key file (ftok). A killed instance
// leaves its segment behind; once its key file is gone, a key file made anew can get an inode with
// the same key (ext4 hands freed inodes out again, and only 16 bits of the inode count), and
// creating the segment is refused. The guard must still end up holding a segment of its own.
// On tmpfs the next inode is predictable when the thread stays on one CPU, so the case is set up
// there: stale segments under the keys of the next eight inodes.
TEST_F(SingleInstanceGuardTest, stale_segment_under_a_reused_key_is_removed)
{
    struct statfs fs {};
    if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC)
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    QTemporaryDir shm_dir(QStringLiteral("/dev/shm/single_instance_test-XXXXXX"));
    ASSERT_TRUE(shm_dir.isValid());
    qputenv("TMPDIR", QFile::encodeName(shm_dir.path()));

    cpu_set_t saved_cpus;
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved_cpus, &saved_cpus), 0);
    cpu_set_t one_cpu;
    CPU_ZERO(&one_cpu);
    CPU_SET(::sched_getcpu(), &one_cpu);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one_cpu, &one_cpu), 0);

    // Made first, so that the semaphore's own key file exists before the inodes are looked at.
    auto first = std::make_unique<SingleInstanceGuard>();
    const QString key_file = QSharedMemory(QStringLiteral("spodes_to_varnok5_2")).nativeKey();
    const QByteArray key_path = QFile::encodeName(key_file);
    QFile file(key_file);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    struct stat info {};
    ASSERT_EQ(::stat(key_path.constData(), &info), 0);
    ASSERT_TRUE(QFile::remove(key_file));
    std::vector<int> stale_ids;
    for (unsigned long next = 1; next <= 8; ++next) {
        const unsigned long inode = info.st_ino + next;
        const auto key = static_cast<key_t>((inode & 0xffffu) | ((info.st_dev & 0xffu) << 16) | (0x51u << 24));
        const int id = ::shmget(key, 1, IPC_CREAT | IPC_EXCL | 0600); // keys in use are left alone
        if (id != -1)
            stale_ids.push_back(id);
    }

    EXPECT_TRUE(first->acquire());
    EXPECT_TRUE(first->problem().isEmpty()) << first->problem().toStdString();
    {
        SingleInstanceGuard second;
        EXPECT_FALSE(second.acquire()) << "the first guard must hold a live segment";
    }
    first.reset();
    ::sched_setaffinity(0, sizeof saved_cpus, &saved_cpus);

    int removed_by_guard = 0;
    for (const int id : stale_ids) {
        struct shmid_ds segment {};
        if (::shmctl(id, IPC_STAT, &segment) == 0)
            ::shmctl(id, IPC_RMID, nullptr);
        else
            ++removed_by_guard;
    }
    EXPECT_GE(removed_by_guard, 1) << "the guard's key file got an inode outside the stale keys";
}
