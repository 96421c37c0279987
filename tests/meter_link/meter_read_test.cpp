// meter_read: its command line, and the program itself against simulated meters.
#include "meter_read_options.h"
#include "sim_fixture.h"
#include "test_support.h"
#include "vector_meter.h"

#include "dlms/bytes.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryDir>

#include <fstream>

#include <gtest/gtest.h>

namespace {

QProcessEnvironment env(const QString& password = {})
{
    QProcessEnvironment e;
    if (!password.isEmpty())
        e.insert(QStringLiteral("METER_PASSWORD"), password);
    return e;
}

QStringList args(const char* text)
{
    return QString::fromLatin1(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

TEST(MeterReadOptions, a_full_tcp_command_line)
{
    ReadOptions o;
    QString error;
    ASSERT_TRUE(parse_read_options(args("--host 10.0.0.5 --port 5000 --address 17 --auth low --timeout 9 "
                                        "--entries 100:2 7:1.0.99.1.0.255:2 8:0.0.1.0.0.255:2"),
                                   env("secret"), o, error))
        << error.toStdString();
    EXPECT_EQ(o.host, QStringLiteral("10.0.0.5"));
    EXPECT_EQ(o.port, 5000);
    EXPECT_EQ(o.address, 17);
    EXPECT_EQ(o.encrypt_type, static_cast<int32_t>(EncryptTypes::LowPassword));
    EXPECT_EQ(o.password, "secret");
    EXPECT_EQ(o.timeout_sec, 9);
    ASSERT_TRUE(o.entries.has_value());
    EXPECT_EQ(o.entries->from_entry, 100u);
    EXPECT_EQ(o.entries->to_entry, 2u);
    ASSERT_EQ(o.objects.size(), 2u);
    EXPECT_EQ(o.objects[0].class_id, 7);
    EXPECT_EQ(o.objects[0].obis, "1.0.99.1.0.255");
    EXPECT_EQ(o.objects[1].attribute, 2);
}

TEST(MeterReadOptions, serial_line_range_and_meter_number)
{
    ReadOptions o;
    QString error;
    QStringList a = args("--serial /dev/ttyUSB1 --baud 19200 --parity even --stop-bits 2 --meter 12345678 --auth none");
    a << "--range" << "15.03.2024 00:00:00" << "15.03.2024 06:00:00" << "7:1.0.99.1.0.255:2";
    ASSERT_TRUE(parse_read_options(a, env(), o, error)) << error.toStdString();
    EXPECT_EQ(o.serial, QStringLiteral("/dev/ttyUSB1"));
    EXPECT_EQ(o.baud, 19200u);
    EXPECT_EQ(o.parity, 2);
    EXPECT_EQ(o.stop_bits, 2);
    EXPECT_EQ(o.address, 6484);
    ASSERT_TRUE(o.range.has_value());
    EXPECT_EQ(o.range->from_value.var_type, 25);
    EXPECT_EQ(o.range->to_value.val.toDateTime(), QDateTime(QDate(2024, 3, 15), QTime(6, 0, 0)));
}

TEST(MeterReadOptions, password_comes_from_the_file_first)
{
    QTemporaryDir dir;
    QFile f(dir.filePath(QStringLiteral("pw")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("fromfile\r\nsecond line\n");
    f.close();
    ReadOptions o;
    QString error;
    ASSERT_TRUE(parse_read_options(args("--host h --address 17 1:0.0.96.1.0.255:2") << "--password-file" << f.fileName(),
                                   env("fromenv"), o, error));
    EXPECT_EQ(o.password, "fromfile");
}

struct BadCase {
    const char* name;
    const char* line;
    const char* error_part;
};

class MeterReadBadOptions : public ::testing::TestWithParam<BadCase> {};

TEST_P(MeterReadBadOptions, are_refused_with_one_line)
{
    ReadOptions o;
    QString error;
    EXPECT_FALSE(parse_read_options(args(GetParam().line), env(), o, error));
    EXPECT_TRUE(error.contains(QString::fromLatin1(GetParam().error_part))) << error.toStdString();
    EXPECT_FALSE(error.contains('\n'));
    EXPECT_FALSE(error.contains(QStringLiteral("hunter2")));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, MeterReadBadOptions,
    ::testing::Values(
        BadCase{"password_option", "--host h --address 17 --password hunter2 1:0.0.96.1.0.255:2", "not taken from the command line"},
        BadCase{"password_option_inline", "--host h --address 17 --password=hunter2 1:0.0.96.1.0.255:2", "not taken from the command line"},
        BadCase{"no_password_for_high", "--host h --address 17 1:0.0.96.1.0.255:2", "needs a password"},
        BadCase{"no_transport", "--address 17 --auth none 1:0.0.96.1.0.255:2", "--host or --serial"},
        BadCase{"both_transports", "--host h --serial s --address 17 --auth none 1:0.0.96.1.0.255:2", "--host or --serial"},
        BadCase{"no_address", "--host h --auth none 1:0.0.96.1.0.255:2", "--address"},
        BadCase{"address_zero", "--host h --address 0 --auth none 1:0.0.96.1.0.255:2", "--address"},
        BadCase{"no_object", "--host h --address 17 --auth none", "at least one object"},
        BadCase{"bad_object", "--host h --address 17 --auth none 1:0.0.96.1.0:2", "CLASS:OBIS:ATTR"},
        BadCase{"bad_entries", "--host h --address 17 --auth none --entries 0:2 7:1.0.99.1.0.255:2", "--entries"},
        BadCase{"unknown_option", "--host h --address 17 --auth none --frobnicate 1:0.0.96.1.0.255:2", "unknown option"},
        BadCase{"gmac_without_key_file", "--host h --address 17 --auth high_gmac 1:0.0.96.1.0.255:2", "need --key-file"},
        BadCase{"unknown_security", "--host h --address 17 --auth none --security strong 1:0.0.96.1.0.255:2", "--security is"},
        BadCase{"short_system_title", "--host h --address 17 --auth none --system-title 4B4B4B 1:0.0.96.1.0.255:2",
                "--system-title needs 16 hex digits"},
        BadCase{"missing_password_file", "--host h --address 17 --password-file /nonexistent/pw 1:0.0.96.1.0.255:2",
                "cannot read the password file"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

// The program, run as the field engineer runs it; the meters are served by this test's event loop.
struct ProgramRun {
    int exit_code = -1;
    QString out;
    QString err;
};

ProgramRun run_meter_read(const QStringList& arguments, const QString& password = {})
{
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.remove(QStringLiteral("METER_PASSWORD"));
    if (!password.isEmpty())
        e.insert(QStringLiteral("METER_PASSWORD"), password);
    p.setProcessEnvironment(e);
    p.start(QStringLiteral(METER_READ_PATH), arguments);
    ProgramRun r;
    if (!run_until([&] { return p.state() == QProcess::NotRunning; }, 120000)) {
        p.kill();
        p.waitForFinished(10000);
        return r;
    }
    r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

class MeterReadProgram : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(meters.start()) << meters.error().toStdString(); }

    QStringList base(std::size_t i, const char* auth) const
    {
        return {"--host", "127.0.0.1", "--port", QString::number(meters.port(i)), "--address",
                QString::fromStdString(meters.address(i)), "--auth", auth, "--timeout", "3"};
    }

    SimulatedMeters meters{{SimMeter{11001}, SimMeter{11002, 0, dlms::Authentication::Low}}};
};

TEST_F(MeterReadProgram, prints_every_object_and_exits_0)
{
    const ProgramRun r = run_meter_read(base(0, "high") << "--entries" << "1:3" << "1:0.0.96.1.0.255:2"
                                                 << "8:0.0.1.0.0.255:2" << "7:1.0.99.1.0.255:2",
                                 "12345678");
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("1:0.0.96.1.0.255:2: 11001"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("8:0.0.1.0.0.255:2: 15.03.2024"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("7:1.0.99.1.0.255:2: 3 rows"))) << r.out.toStdString();
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
}

TEST_F(MeterReadProgram, one_failed_object_fails_the_run_with_one_line)
{
    const ProgramRun r = run_meter_read(base(0, "high") << "1:0.0.96.1.99.255:2" << "1:0.0.96.1.0.255:2", "12345678");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.trimmed(), QStringLiteral("meter_read: 1:0.0.96.1.99.255:2: Object undefined (4)"));
    EXPECT_TRUE(r.out.contains(QStringLiteral("1:0.0.96.1.0.255:2: 11001")));
}

TEST_F(MeterReadProgram, wrong_password_and_no_answer_have_their_own_exit_codes)
{
    ProgramRun r = run_meter_read(base(0, "high") << "1:0.0.96.1.0.255:2", "wrong");
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("meter_read: wrong password"))) << r.err.toStdString();
    EXPECT_EQ(r.err.trimmed().count('\n'), 0);

    QStringList wrong_address = base(0, "high");
    wrong_address[5] = QStringLiteral("99");
    r = run_meter_read(wrong_address << "1:0.0.96.1.0.255:2", "12345678");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("meter_read: no answer from the meter at 127.0.0.1:"))) << r.err.toStdString();
}

TEST_F(MeterReadProgram, trace_shows_frames_but_not_the_password)
{
    const ProgramRun r = run_meter_read(base(1, "low") << "--trace" << "1:0.0.96.1.0.255:2", "12345678");
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("send to tcp hdlc address: 127.0.0.1 7E A0"))) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("AC 0A ** ** ** ** ** ** ** ** ** **"))) << r.err.toStdString();
    EXPECT_FALSE(r.err.contains(QStringLiteral("31 32 33 34 35 36 37 38")));
}

// A ciphered meter (HLS-GMAC, authenticated and encrypted): read twice with the counters kept in
// the counter database; a fresh database with the same system title repeats counters the meter has
// seen, and the meter refuses them.
TEST(MeterReadCiphered, reads_twice_and_a_repeated_counter_is_refused)
{
    SimulatedMeters meters{{ciphered_meter(11003)}};
    ASSERT_TRUE(meters.start()) << meters.error().toStdString();
    QTemporaryDir dir;
    QFile keys(dir.filePath("keys"));
    ASSERT_TRUE(keys.open(QIODevice::WriteOnly));
    keys.write(QByteArray("block_cipher_key=") + kSimBlockCipherKey + "\nauthentication_key=" + kSimAuthenticationKey
               + "\n");
    keys.close();
    const auto args = [&](const char* db) {
        return QStringList{"--host", "127.0.0.1", "--port", QString::number(meters.port(0)), "--address",
                           QString::fromStdString(meters.address(0)), "--auth", "high_gmac", "--security",
                           "authenticated_encrypted", "--key-file", keys.fileName(), "--system-title",
                           "4B4B4B0000000001", "--counter-db", dir.filePath(db), "--timeout", "3",
                           "1:0.0.96.1.0.255:2"};
    };
    for (int run = 0; run < 2; ++run) {
        const ProgramRun r = run_meter_read(args("counters.db"));
        EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
        EXPECT_TRUE(r.out.contains(QStringLiteral("1:0.0.96.1.0.255:2: 11003"))) << r.out.toStdString();
    }
    const ProgramRun replay = run_meter_read(args("fresh.db"));
    EXPECT_EQ(replay.exit_code, 4) << replay.err.toStdString();
    EXPECT_FALSE(replay.err.contains(QStringLiteral("0A0B0C0D0E0F"), Qt::CaseInsensitive));
}

// The APDU of the first line of a recorded exchange that starts with `prefix`.
dlms::Bytes recorded(const char* file, const std::string& prefix)
{
    std::ifstream in(std::string(DLMS_VECTORS_DIR) + "/" + file);
    std::string line;
    dlms::Bytes out;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0 && dlms::from_hex(line.substr(prefix.size()), out))
            return out;
    ADD_FAILURE() << "no " << prefix << "line in " << file;
    return out;
}

dlms::Bytes hex(const char* text)
{
    dlms::Bytes out;
    EXPECT_TRUE(dlms::from_hex(text, out)) << text;
    return out;
}

// vectors/get-range-count-mismatch.txt, answered byte for byte: the 4 declared rows are printed,
// the fifth entry the meter sent beyond its count is not, and the run succeeds with a note.
TEST(MeterReadVector, range_answer_with_an_undeclared_entry_prints_the_declared_rows)
{
    VectorMeter meter(17);
    ASSERT_TRUE(meter.listen());
    // Capture objects as recorded in vectors/hdlc-session-high.txt: clock, then 1.1.21.25.0.255.
    meter.answer(hex("C0 01 C1 00 07 01 00 63 01 00 FF 03 00"),
                 hex("C4 01 C1 00 01 02 02 04 12 00 08 09 06 00 00 01 00 00 FF 0F 02 12 00 00 02 04 12 00 03 09 06 01 01 "
                     "15 19 00 FF 0F 02 12 00 00"));
    meter.answer(recorded("get-range-count-mismatch.txt", "TX "), recorded("get-range-count-mismatch.txt", "RX "));
    const ProgramRun r = run_meter_read(QStringList{"--host", "127.0.0.1", "--port", QString::number(meter.port()),
                                                    "--address", "17", "--auth", "none", "--timeout", "3", "--range",
                                                    "15.12.2026 12:00:00", "15.12.2026 15:00:00", "7:1.0.99.1.0.255:2"});
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    EXPECT_EQ(meter.unknown_requests(), 0);
    EXPECT_TRUE(r.out.contains(QStringLiteral("7:1.0.99.1.0.255:2: 4 rows"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("15.12.2026 12:00:00 | 9995"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("15.12.2026 15:00:00 | 9998"))) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains(QStringLiteral("16:00:00"))) << r.out.toStdString();
    EXPECT_EQ(r.err.trimmed(),
              QStringLiteral("meter_read: 7:1.0.99.1.0.255:2: 21 bytes after the value in the answer ignored"));
}

}  // namespace
