#include "settings.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

namespace {
// Settings works on "settings.ini" in the current directory: each test runs in a fresh one.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        previous_ = QDir::currentPath();
        QDir::setCurrent(dir_.path());
    }
    void TearDown() override { QDir::setCurrent(previous_); }

    void write_file(const QByteArray& content)
    {
        QFile f(dir_.filePath("settings.ini"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    QString read_file() const
    {
        QFile f(dir_.filePath("settings.ini"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    QTemporaryDir dir_;
    QString previous_;
};
} // namespace

TEST_F(SettingsTest, new_file_gets_every_key_with_new_file_values)
{
    qputenv("SPODES_TO_VARNOK5_BROKER_PASSWORD", "installpw");
    Settings settings;
    qunsetenv("SPODES_TO_VARNOK5_BROKER_PASSWORD");
    const Setting s = settings.get_settings();
    EXPECT_EQ(s.rs485_port, "/dev/ttyUSB0");
    EXPECT_EQ(s.uspd_time_zone_sec, 10800);
    EXPECT_EQ(s.wait_meter_timeout, 1);
    EXPECT_EQ(s.conn_path, "amqp://zizirivoru:installpw@localhost//");
    EXPECT_EQ(s.exchange_name, "kestil.api");
    EXPECT_EQ(s.queue_name, "spodes_to_varnok5_queue");
    EXPECT_EQ(s.routing_key, "spodes_to_varnok5_routing_key");
    EXPECT_EQ(s.part_routing_key_for_send_varnok5, "none.0.ul.zelkor1_stm.varnok5.");
    EXPECT_EQ(s.vhost, "/api");

    QSettings ini(dir_.filePath("settings.ini"), QSettings::IniFormat);
    // The nine keys of the process configuration, the two of the read positions group and the
    // clock switch. max_sessions is not written: without it the sessions are sized at start.
    EXPECT_EQ(ini.allKeys().size(), 12);
    EXPECT_FALSE(ini.contains("uspd_params/max_sessions"));
    EXPECT_EQ(ini.value("clock/require_sync").toBool(), true);
    EXPECT_EQ(s.max_sessions, 0);
    EXPECT_EQ(ini.value("read_positions/enabled").toBool(), true);
    EXPECT_EQ(ini.value("read_positions/max_rows_per_poll").toInt(), 48);
    // Keys of earlier versions are read but not written into a new file.
    EXPECT_FALSE(ini.contains("read_positions/file"));
    EXPECT_FALSE(ini.contains("read_positions/save_interval_s"));
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
        | QFile::WriteOther | QFile::ExeOther;
    EXPECT_EQ(QFile::permissions(dir_.filePath("settings.ini")) & others, QFile::Permissions());
}

TEST_F(SettingsTest, new_file_without_installation_password_has_none)
{
    qunsetenv("SPODES_TO_VARNOK5_BROKER_PASSWORD");
    qunsetenv("SPODES_TO_VARNOK5_CONN_PATH");
    Settings settings;
    EXPECT_EQ(settings.get_settings().conn_path, "amqp://zizirivoru@localhost//");
}

TEST_F(SettingsTest, missing_keys_of_an_existing_file_use_missing_key_values)
{
    write_file("[uspd_params]\nwait_meter_timeout=5\n");
    Settings settings;
    const Setting s = settings.get_settings();
    EXPECT_EQ(s.rs485_port, "");
    EXPECT_EQ(s.conn_path, "");
    EXPECT_EQ(s.exchange_name, "");
    EXPECT_EQ(s.queue_name, "");
    EXPECT_EQ(s.part_routing_key_for_send_varnok5, "");
    EXPECT_EQ(s.routing_key, "spodes_to_varnok5_routing_key");
    EXPECT_EQ(s.vhost, "/api");
    EXPECT_EQ(s.uspd_time_zone_sec, 10800);
    EXPECT_EQ(s.wait_meter_timeout, 5);
}

TEST_F(SettingsTest, numbers_are_unsigned_16_bit_and_timeout_never_zero)
{
    const struct { const char* tz; const char* timeout; uint16_t tz_out; uint16_t timeout_out; } cases[] = {
        {"-3600", "0", 0, 1},
        {"70000", "65537", 4464, 1},
        {"abc", "30", 0, 30},
        {"3600", "-5", 3600, 1},
    };
    for (const auto& c : cases) {
        write_file(QByteArray("[uspd_params]\nuspd_time_zone_sec=") + c.tz + "\nwait_meter_timeout=" + c.timeout + "\n");
        Settings settings;
        EXPECT_EQ(settings.get_settings().uspd_time_zone_sec, c.tz_out) << c.tz;
        EXPECT_EQ(settings.get_settings().wait_meter_timeout, c.timeout_out) << c.timeout;
    }
}

TEST_F(SettingsTest, changing_the_timeout_leaves_the_file_as_the_operator_wrote_it)
{
    const QByteArray text = "[rabbit_settings]\nconn_path=amqp://a:b@h//\nexchange_name=ex\n\n[uspd_params]\n"
                            "uspd_time_zone_sec=7200\nwait_meter_timeout=4\n";
    write_file(text);
    Settings settings;
    settings.set_wait_meter_timeout(30);
    EXPECT_EQ(settings.get_settings().wait_meter_timeout, 30);
    settings.set_wait_meter_timeout(0);
    EXPECT_EQ(settings.get_settings().wait_meter_timeout, 1);
    EXPECT_EQ(read_file().toUtf8(), text);
    EXPECT_EQ(Settings::read(dir_.filePath("settings.ini")).wait_meter_timeout, 4);
}

TEST_F(SettingsTest, max_sessions_outside_one_to_the_limit_is_sized_at_start)
{
    struct Case {
        const char* text;
        int used;
    };
    // 0: not given, the number is sized at start.
    const std::vector<Case> cases = {{"8", 8},  {"1", 1},     {"4096", 4096}, {"0", 0},
                                     {"-3", 0}, {"4097", 0},  {"99999999999", 0},
                                     {"abc", 0}, {"", 0},     {"2.5", 0}};
    for (const Case& c : cases) {
        // A directory per case: files written within one clock tick could be taken from the cache.
        QTemporaryDir own;
        ASSERT_TRUE(own.isValid());
        QDir::setCurrent(own.path());
        QFile f(own.filePath("settings.ini"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("[uspd_params]\nmax_sessions=") + c.text + "\n");
        f.close();
        Settings settings;
        EXPECT_EQ(settings.get_settings().max_sessions, c.used) << "max_sessions=" << c.text;
        QDir::setCurrent(dir_.path());
    }
}

TEST_F(SettingsTest, system_title_is_16_hex_digits_or_the_default)
{
    struct Case {
        const char* line;  // in [uspd_params], or nothing
        const char* used;
    };
    const std::vector<Case> cases = {{"system_title=4B4B4B0000000001", "4B4B4B0000000001"},
                                     {"system_title=4b4b4b0000000001", "4B4B4B0000000001"},
                                     {"", kDefaultSystemTitle},
                                     {"system_title=4B4B4B00000000", kDefaultSystemTitle},
                                     {"system_title=4B4B4B000000000102", kDefaultSystemTitle},
                                     {"system_title=4B4B4B000000000G", kDefaultSystemTitle}};
    for (const Case& c : cases) {
        // A directory per case: files written within one clock tick could be taken from the cache.
        QTemporaryDir own;
        ASSERT_TRUE(own.isValid());
        QDir::setCurrent(own.path());
        QFile f(own.filePath("settings.ini"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("[uspd_params]\nwait_meter_timeout=5\n") + c.line + "\n");
        f.close();
        Settings settings;
        EXPECT_EQ(dlms::to_hex(settings.get_settings().system_title, false), c.used) << c.line;
        QDir::setCurrent(dir_.path());
    }
}

TEST_F(SettingsTest, inbound_listener_is_off_unless_listen_is_given)
{
    struct Case {
        const char* name;
        const char* file;
        const char* listen;
        bool wrapper;
    };
    const Case cases[] = {
        {"no_group", "[uspd_params]\nwait_meter_timeout=5\n", "", false},
        {"listen_only", "[inbound]\nlisten=0.0.0.0:4060\n", "0.0.0.0:4060", false},
        {"wrapper_framing", "[inbound]\nlisten= 127.0.0.1:4060 \nframing=wrapper\n", "127.0.0.1:4060", true},
        {"hdlc_framing", "[inbound]\nlisten=127.0.0.1:4060\nframing=hdlc\n", "127.0.0.1:4060", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(c.file);
        Settings settings;
        const Setting s = settings.get_settings();
        EXPECT_EQ(s.inbound_listen.toStdString(), c.listen);
        EXPECT_EQ(s.inbound_wrapper, c.wrapper);
    }
}

TEST_F(SettingsTest, inbound_identification_limits_outside_their_bounds_keep_the_defaults)
{
    struct Case {
        const char* lines;  // in [inbound]
        int timeout_s;
        int max_unidentified;
    };
    const std::vector<Case> cases = {
        {"", 30, 64},
        {"identify_timeout_s=90\nmax_unidentified=8", 90, 8},
        {"identify_timeout_s=5\nmax_unidentified=1", 5, 1},
        {"identify_timeout_s=600\nmax_unidentified=1024", 600, 1024},
        {"identify_timeout_s=4\nmax_unidentified=0", 30, 64},
        {"identify_timeout_s=601\nmax_unidentified=1025", 30, 64},
        {"identify_timeout_s=-30\nmax_unidentified=-1", 30, 64},
        {"identify_timeout_s=half a minute\nmax_unidentified=many", 30, 64},
        {"identify_timeout_s=\nmax_unidentified=", 30, 64},
        {"identify_timeout_s=12.5\nmax_unidentified=99999999999", 30, 64},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        // A file per case: a file rewritten within one clock tick could be taken from the cache.
        const QString file = dir_.filePath(QStringLiteral("inbound_%1.ini").arg(++n));
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("[inbound]\nlisten=127.0.0.1:4060\n") + c.lines + "\n");
        f.close();
        const Setting s = Settings::read(file);
        EXPECT_EQ(s.inbound_identify_timeout_s, c.timeout_s);
        EXPECT_EQ(s.inbound_max_unidentified, c.max_unidentified);
        EXPECT_EQ(s.inbound_listen, "127.0.0.1:4060");
    }
}
