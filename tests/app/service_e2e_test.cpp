// The standard schedule end to end: the night's profiles and event logs, and the daily clock check.
#include "e2e_fixture.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <set>


namespace {
uint32_t payload_seconds(const QDateTime& meter_time)
{
    // The rows carry the meter's wall clock plus the configured offset of 10800 s.
    return static_cast<uint32_t>(meter_time.toSecsSinceEpoch()) + 10800;
}

// The first line of `log` that is about `meter` and holds `text`.
QByteArray line_of(const QByteArray& log, uint32_t meter, const QByteArray& text)
{
    const QByteArray about = "meter " + QByteArray::number(meter) + ":";
    for (const QByteArray& line : log.split('\n')) {
        if (line.contains(about) && line.contains(text))
            return line;
    }
    return {};
}

// "dd.MM.yyyy hh:mm:ss" in the output of meter_read.
QDateTime clock_in(const QByteArray& output)
{
    const QRegularExpressionMatch m =
        QRegularExpression(R"((\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d))").match(QString::fromUtf8(output));
    if (!m.hasMatch())
        return {};
    QDateTime t = QDateTime::fromString(m.captured(1), "dd.MM.yyyy hh:mm:ss");
    t.setTimeSpec(Qt::UTC);
    return t;
}
} // namespace

// The tenth of the month begins during the run, at thirty times real speed: the event logs are
// counted at midnight and their new rows read at 02:00, the month profile is read at 00:12 (on the
// 1st and the 10th) and the day profile at 01:04.
TEST_F(ServiceEndToEndTest, day_and_month_profile_and_event_log_rows_of_every_answering_meter_arrive)
{
    // Far enough before midnight that the service ticks before the first alarm even when it starts
    // slowly: at this speed a second of start-up is half a minute.
    start_ = QDateTime(QDate(2026, 12, 9), QTime(23, 55), Qt::UTC);
    // History back to November; enough events that the logs grow between two reads, few enough
    // that no log is full (a full log keeps its count and shows nothing new).
    ASSERT_NO_FATAL_FAILURE(start_simulator({{"speed", 30}, {"events_per_day", 20}, {"history_days", 45}}));
    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_NO_FATAL_FAILURE(start_service({}, "@2026-12-09 23:55:00 x30"));

    // The meters are polled side by side and each log is a task of its own, so the logs' rows come
    // in over a while: wait for rows of at least three logs from every meter.
    const auto events_from_three_logs = [&] {
        const auto events = uplinks_of_kind("event");
        for (uint32_t number : kAnswering) {
            const auto it = events.find(std::to_string(number));
            if (it == events.end())
                return false;
            std::set<int> logs;
            for (const Uplink* u : it->second)
                logs.insert(u->decoded.log_number);
            if (logs.size() < 3)
                return false;
        }
        return true;
    };
    const bool all_arrived = wait_until(
        [&] {
            read_uplinks();
            return every_meter_sent("month profile", 2) && every_meter_sent("day profile", 2)
                   && events_from_three_logs();
        },
        2 * kWaitMs);
    ASSERT_TRUE(all_arrived) << uplinks_.size() << " uplinks so far\n" << diagnostics();
    EXPECT_EQ(service_->state(), QProcess::Running) << diagnostics();

    for (const Uplink& u : uplinks_) {
        EXPECT_EQ(u.status, DecodeStatus::Ok) << u.routing_key << ": " << u.error << " " << decode_status_text(u.status);
        EXPECT_NE(u.routing_key, prefix_.toStdString() + std::to_string(kSilent)) << "the silent meter sent data";
        ASSERT_TRUE(u.input.modem_id.has_value());
        // The meter number is the routing key's last part and stands in for the modem number.
        EXPECT_EQ(prefix_.toStdString() + std::to_string(*u.input.modem_id), u.routing_key);
        EXPECT_EQ(u.input.protocol, "varnok5");
    }

    // The last two rows of each table: midnight of the 10th and the 9th, the 1st of December and
    // of November; the totals A+, A-, R+, R- at that moment.
    const std::map<std::string, std::set<uint32_t>> expected_times = {
        {"day profile",
         {payload_seconds(QDateTime(QDate(2026, 12, 9), QTime(0, 0), Qt::UTC)),
          payload_seconds(QDateTime(QDate(2026, 12, 10), QTime(0, 0), Qt::UTC))}},
        {"month profile",
         {payload_seconds(QDateTime(QDate(2026, 11, 1), QTime(0, 0), Qt::UTC)),
          payload_seconds(QDateTime(QDate(2026, 12, 1), QTime(0, 0), Qt::UTC))}}};
    for (const auto& [kind, times_wanted] : expected_times) {
        for (const auto& [meter, rows] : uplinks_of_kind(kind)) {
            SCOPED_TRACE(kind + " of meter " + meter);
            std::set<uint32_t> times;
            for (const Uplink* u : rows) {
                ASSERT_EQ(u->decoded.columns.size(), 4u) << describe_varnok5(u->decoded);
                EXPECT_EQ(obis_text(u->decoded.columns[0].obis), "1.0.1.8.0.255");
                EXPECT_EQ(obis_text(u->decoded.columns[3].obis), "1.0.4.8.0.255");
                times.insert(u->decoded.time);
            }
            EXPECT_EQ(times, times_wanted);
        }
    }
    // Event rows come from several of the ten logs; they are new since midnight, but for the entry
    // seen last, read again.
    const uint32_t night_begin = payload_seconds(start_.addSecs(-2 * 86400));
    const uint32_t night_end = payload_seconds(start_.addSecs(3 * 3600));
    for (const auto& [meter, rows] : uplinks_of_kind("event")) {
        SCOPED_TRACE("events of meter " + meter);
        std::set<int> logs;
        for (const Uplink* u : rows) {
            EXPECT_LE(u->decoded.log_number, 9);
            logs.insert(u->decoded.log_number);
            EXPECT_GE(u->decoded.time, night_begin);
            EXPECT_LE(u->decoded.time, night_end);
        }
        EXPECT_GE(logs.size(), 3u);
    }
    EXPECT_TRUE(service_log_contains("No need request rows from event table")) << "logs are only counted at first";
}

// At 00:01 every meter's clock is read: one 2 minutes ahead is shifted back, one 20 minutes ahead
// is set, and afterwards both show the service's time.
TEST_F(ServiceEndToEndTest, a_clock_2_minutes_off_is_shifted_and_one_20_minutes_off_is_set)
{
    start_ = QDateTime(QDate(2026, 12, 15), QTime(0, 0, 40), Qt::UTC);
    const uint32_t shifted = 31000001;
    const uint32_t set = 31000002;
    const uint32_t in_time = 31000004;
    const QJsonArray fleet{QJsonObject{{"number", static_cast<qint64>(shifted)}, {"clock_offset", 120}},
                           QJsonObject{{"number", static_cast<qint64>(set)}, {"clock_offset", 1200}},
                           QJsonObject{{"number", static_cast<qint64>(in_time)}}};
    ASSERT_NO_FATAL_FAILURE(start_simulator({{"meter_list", fleet}}));
    ASSERT_NO_FATAL_FAILURE(start_service());

    const bool corrected = wait_until(
        [&] {
            const QByteArray log = read_file("simulator.out");
            return line_of(log, shifted, "ACTION 8 0.0.1.0.0.255 method 6").contains("-> ok")
                   && line_of(log, set, "SET 8 0.0.1.0.0.255 attr 2").contains("-> ok")
                   && !line_of(log, in_time, "GET 8 0.0.1.0.0.255 attr 2").isEmpty()
                   && service_log_contains("All meters requested");
        },
        kWaitMs);
    ASSERT_TRUE(corrected) << diagnostics();
    EXPECT_TRUE(service_log_contains("Correction time for meter " + QByteArray::number(shifted))) << diagnostics();
    EXPECT_TRUE(service_log_contains("Set time for meter " + QByteArray::number(set))) << diagnostics();
    EXPECT_FALSE(service_log_contains("Set time for meter " + QByteArray::number(shifted))) << diagnostics();
    EXPECT_FALSE(service_log_contains("Correction time for meter " + QByteArray::number(set))) << diagnostics();
    EXPECT_FALSE(service_log_contains("Set time for meter " + QByteArray::number(in_time))) << diagnostics();
    // The shift moves the clock back by about the offset (whole seconds; the meter ran on while the
    // service started).
    const QByteArray shift = line_of(read_file("simulator.out"), shifted, "ACTION 8 0.0.1.0.0.255 method 6");
    const QRegularExpressionMatch amount = QRegularExpression(R"(\((-?\d+)\))").match(QString::fromUtf8(shift));
    ASSERT_TRUE(amount.hasMatch()) << shift.constData();
    EXPECT_LE(amount.captured(1).toInt(), -110) << shift.constData();
    EXPECT_GE(amount.captured(1).toInt(), -180) << shift.constData();

    // Read back outside the service: both clocks now agree with the service's (which ticks at real
    // speed from the start time), far closer than the 2 and 20 minutes they were off.
    for (const uint32_t meter : {shifted, set}) {
        SCOPED_TRACE("meter " + std::to_string(meter));
        const QByteArray output = read_meter(meter, {"8:0.0.1.0.0.255:2"});
        const QDateTime meter_clock = clock_in(output);
        ASSERT_TRUE(meter_clock.isValid()) << output.constData();
        EXPECT_LT(std::llabs(meter_clock.secsTo(service_now())), 60) << output.constData() << " service "
                                                                      << service_now().toString().toStdString();
    }
}
