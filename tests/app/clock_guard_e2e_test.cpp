// The daily clock check at 00:01 against a controller clock that is wrong and against meters that
// are: what reached each meter is taken from the simulator's own counters.
#include "e2e_fixture.h"
#include "metrics_scrape.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <map>

namespace {
constexpr qint64 kThreeDaysS = 3 * 86400;

struct MeterWrites {
    int set = -1;
    int action = -1;
};

class ClockGuardEndToEndTest : public ServiceEndToEndTest {
protected:
    void SetUp() override
    {
        ServiceEndToEndTest::SetUp();
        start_ = QDateTime(QDate(2026, 12, 15), QTime(0, 0, 40), Qt::UTC);
    }

    static QJsonArray fleet(const std::vector<std::pair<uint32_t, qint64>>& offsets)
    {
        QJsonArray meters;
        for (const auto& [number, offset] : offsets)
            meters.append(QJsonObject{{"number", static_cast<qint64>(number)}, {"clock_offset", offset}});
        return meters;
    }

    // SETs and ACTIONs each meter took, from the counters the simulator prints on SIGUSR1.
    std::map<uint32_t, MeterWrites> meter_writes(std::size_t meters)
    {
        const QRegularExpression line(R"(meter (\d+) \(.*\bset (\d+), action (\d+))");
        const auto counted = [&] { return static_cast<std::size_t>(read_file("simulator.out").count(", action ")); };
        const std::size_t before = counted();
        ::kill(static_cast<pid_t>(simulator_->processId()), SIGUSR1);
        wait_until([&] { return counted() >= before + meters; }, 30000);
        std::map<uint32_t, MeterWrites> writes;
        for (const QByteArray& text : read_file("simulator.out").split('\n')) {
            const QRegularExpressionMatch m = line.match(QString::fromUtf8(text));
            if (m.hasMatch())
                writes[m.captured(1).toUInt()] = MeterWrites{m.captured(2).toInt(), m.captured(3).toInt()};
        }
        return writes;
    }

    bool clock_read_of_every(const std::vector<std::pair<uint32_t, qint64>>& offsets) const
    {
        const QByteArray log = read_file("simulator.out");
        for (const auto& [number, offset] : offsets) {
            (void)offset;
            if (!log.contains("meter " + QByteArray::number(number) + ": GET 8 0.0.1.0.0.255 attr 2"))
                return false;
        }
        return true;
    }
};
} // namespace

// The controller booted 3 days behind and was never synchronised; its meters agree with each
// other. Not one of them is written to, and the operator is told why.
TEST_F(ClockGuardEndToEndTest, controller_3_days_behind_five_agreeing_meters_sets_no_meter)
{
    const std::vector<std::pair<uint32_t, qint64>> offsets{{31000001, kThreeDaysS},     {31000002, kThreeDaysS + 1},
                                                           {31000003, kThreeDaysS - 2}, {31000004, kThreeDaysS},
                                                           {31000005, kThreeDaysS + 3}};
    const quint16 metrics_port = free_port();
    ASSERT_NE(metrics_port, 0);
    ASSERT_NO_FATAL_FAILURE(start_simulator({{"meter_list", fleet(offsets)}}));
    ASSERT_NO_FATAL_FAILURE(start_service(QStringLiteral("[metrics]\nlisten=127.0.0.1:%1\n").arg(metrics_port)));

    ASSERT_TRUE(wait_until([&] { return service_log_contains("Controller clock looks wrong: 5 of 5 meters are 25"); },
                           kWaitMs))
        << diagnostics();
    EXPECT_TRUE(clock_read_of_every(offsets)) << diagnostics();
    const QByteArray log = read_file("service.out");
    EXPECT_TRUE(QRegularExpression(R"(WARNING.*Controller clock looks wrong: 5 of 5 meters are 25\d{4} s ahead of it; )"
                                   R"(no meter clock is changed)")
                    .match(QString::fromUtf8(log))
                    .hasMatch())
        << diagnostics();
    EXPECT_EQ(log.count("Controller clock looks wrong"), 1) << diagnostics();
    EXPECT_FALSE(log.contains("Set time for meter")) << diagnostics();
    EXPECT_FALSE(log.contains("Correction time for meter")) << diagnostics();
    const auto writes = meter_writes(offsets.size());
    for (const auto& [number, offset] : offsets) {
        (void)offset;
        SCOPED_TRACE("meter " + std::to_string(number));
        ASSERT_EQ(writes.count(number), 1u) << diagnostics();
        EXPECT_EQ(writes.at(number).set, 0);
        EXPECT_EQ(writes.at(number).action, 0);
    }

    const QByteArray metrics = scrape(metrics_port);
    EXPECT_EQ(sample(metrics, "s2v_clock_corrections_withheld_total{reason=\"controller_clock\"}"), 5.0)
        << metrics.constData();
    EXPECT_EQ(sample(metrics, "s2v_controller_clock_doubted"), 1.0) << metrics.constData();
    EXPECT_EQ(sample(metrics, "s2v_clock_corrections_total"), 0.0) << metrics.constData();

    ASSERT_TRUE(wait_for_command_queue()) << diagnostics();
    const CommandReply r = send_command("get_service_status");
    const QJsonObject clock = r.reply.value("data").toObject().value("clock").toObject();
    EXPECT_EQ(clock.value("verdict").toString(), "looks_wrong") << r.output.constData();
    EXPECT_FALSE(clock.value("corrections_allowed").toBool(true)) << r.output.constData();
    EXPECT_EQ(clock.value("meters_read").toInt(), 5) << r.output.constData();
    EXPECT_EQ(clock.value("withheld").toObject().value("controller_clock").toInt(), 5) << r.output.constData();
    EXPECT_TRUE(clock.value("last_warning").toString().startsWith("Controller clock looks wrong: 5 of 5"))
        << r.output.constData();
}

// One meter 3 days off among five that agree with the controller is set; two a minute off are
// shifted as always. The meters are polled one at a time, the far one first: its correction waits
// until two more were read, then its clock is read again and set.
TEST_F(ClockGuardEndToEndTest, lone_meter_3_days_off_is_set_and_a_minute_off_is_shifted)
{
    const uint32_t far = 31000001;
    const uint32_t ahead = 31000002;
    const uint32_t behind = 31000003;
    const std::vector<std::pair<uint32_t, qint64>> offsets{
        {far, kThreeDaysS}, {ahead, 60}, {behind, -60}, {31000004, 0}, {31000005, 0}, {31000006, 0}};
    ASSERT_NO_FATAL_FAILURE(start_simulator({{"meter_list", fleet(offsets)}}));
    ASSERT_NO_FATAL_FAILURE(start_service("[uspd_params]\nmax_sessions=1\n"));

    const auto line_with = [&](uint32_t meter, const QByteArray& text) {
        for (const QByteArray& line : read_file("simulator.out").split('\n')) {
            if (line.contains("meter " + QByteArray::number(meter) + ":") && line.contains(text))
                return line;
        }
        return QByteArray();
    };
    ASSERT_TRUE(wait_until(
                    [&] {
                        return line_with(far, "SET 8 0.0.1.0.0.255 attr 2").contains("-> ok")
                               && line_with(ahead, "ACTION 8 0.0.1.0.0.255 method 6").contains("-> ok")
                               && line_with(behind, "ACTION 8 0.0.1.0.0.255 method 6").contains("-> ok")
                               && clock_read_of_every(offsets) && service_log_contains("All meters requested");
                    },
                    kWaitMs))
        << diagnostics();
    // Let any stray write of the round arrive before counting.
    QThread::sleep(3);
    const auto writes = meter_writes(offsets.size());
    for (const auto& [number, offset] : offsets) {
        SCOPED_TRACE("meter " + std::to_string(number));
        ASSERT_EQ(writes.count(number), 1u) << diagnostics();
        EXPECT_EQ(writes.at(number).set, number == far ? 1 : 0) << diagnostics();
        EXPECT_EQ(writes.at(number).action, offset == 60 || offset == -60 ? 1 : 0) << diagnostics();
    }
    // Shifted back and forward by about the minute they were off.
    EXPECT_TRUE(line_with(ahead, "ACTION 8 0.0.1.0.0.255 method 6").contains("(-")) << diagnostics();
    EXPECT_FALSE(line_with(behind, "ACTION 8 0.0.1.0.0.255 method 6").contains("(-")) << diagnostics();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("Clock of meter %1 is 25\\d{4} s off; it is corrected once 3 meters "
                                                  "were read")
                                       .arg(far))
                    .match(QString::fromUtf8(read_file("service.out")))
                    .hasMatch())
        << diagnostics();
    EXPECT_TRUE(service_log_contains("reading the clocks of 1 waiting meters again")) << diagnostics();
    EXPECT_TRUE(service_log_contains("Set time for meter " + QByteArray::number(far))) << diagnostics();
    EXPECT_FALSE(service_log_contains("Controller clock looks wrong")) << diagnostics();
    EXPECT_FALSE(service_log_contains("not corrected")) << diagnostics();
}
