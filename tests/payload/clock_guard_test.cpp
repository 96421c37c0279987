// The clock guard between a meter's clock reading and its correction, driven through the clock
// creator: what is corrected, what waits for a verdict, what is withheld and what is logged.
#include "clock.h"
#include "clock_guard.h"
#include "test_support.h"
#include "varnok5_from_clock_creator.h"

#include "dlms/cosem_clock.h"

#include <QFile>
#include <QTemporaryDir>

#include <memory>
#include <string>
#include <vector>

namespace {
constexpr qint64 kThreeDaysS = 3 * 86400;

class ClockGuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_log_capture();
        clear_captured_logs();
        record(&creator, emitted);
        make_guard();
    }

    void make_guard()
    {
        guard = std::make_unique<ClockGuard>(settings, [this] { return sync; }, clock);
        creator.set_guard(guard.get());
        guard->set_listeners([this](const std::string& id) { waiting.push_back(id); },
                             [this](const std::string& id) { read_again.push_back(id); });
        QObject::connect(guard.get(), &ClockGuard::correction_withheld,
                         [this](const QString& reason) { withheld.push_back(reason.toStdString()); });
    }

    // Meter `id` reads `diff_s` ahead of the controller (negative: behind); what the creator did:
    // "none", "set" or "shift N".
    std::string read(const std::string& id, qint64 diff_s)
    {
        const QDateTime t = clock.now().addSecs(diff_s);
        EXPECT_EQ(clock_object.set_attribute(
                      2, dlms::Value::date_time(dlms::DateTime::make(t.date().year(), t.date().month(), t.date().day(),
                                                                     t.time().hour(), t.time().minute(),
                                                                     t.time().second()))),
                  0);
        emitted.forced.clear();
        creator.create_varnok5(&clock_object, meter(id), read_script(8, "0.0.1.0.0.255", 2), true);
        clock.advance_ms(2000); // the next meter is read a little later
        if (emitted.forced.empty())
            return "none";
        const MeterExchangeScript& forced = emitted.forced.front();
        if (forced.service_id == DLMS_COMMAND_SET)
            return "set";
        return "shift " + std::to_string(forced.value->val.toInt());
    }

    int warnings_containing(const std::string& part) const
    {
        int n = 0;
        for (const std::string& line : captured_logs())
            n += line.rfind("WARNING: ", 0) == 0 && line.find(part) != std::string::npos ? 1 : 0;
        return n;
    }

    ManualClock clock{QDateTime(QDate(2026, 12, 15), QTime(0, 1, 0))};
    ClockSync sync = ClockSync::Synchronised;
    ClockGuardSettings settings;
    Varnok5FromClockCreator creator{clock};
    std::unique_ptr<ClockGuard> guard;
    dlms::ClockObject clock_object;
    Emitted emitted;
    std::vector<std::string> waiting;
    std::vector<std::string> read_again;
    std::vector<std::string> withheld;
};
} // namespace

TEST_F(ClockGuardTest, controller_far_behind_a_fleet_that_agrees_changes_no_meter)
{
    EXPECT_EQ(read("1", kThreeDaysS), "none");
    EXPECT_EQ(read("2", kThreeDaysS + 1), "none");
    EXPECT_EQ(waiting, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(read("3", kThreeDaysS - 1), "none");
    EXPECT_EQ(read("4", kThreeDaysS), "none");
    EXPECT_EQ(read("5", kThreeDaysS + 30), "none");
    // Even a small difference is not shifted towards a clock that is known to be wrong.
    EXPECT_EQ(read("6", 60), "none");
    EXPECT_TRUE(read_again.empty());
    EXPECT_EQ(withheld, std::vector<std::string>(6, "controller_clock"));
    EXPECT_FALSE(guard->status().value("corrections_allowed").toBool());
    // One WARNING when the round ends, with every meter read in it.
    EXPECT_EQ(warnings_containing(""), 0);
    guard->round_finished();
    EXPECT_EQ(warnings_containing(""), 1);
    EXPECT_TRUE(logged("WARNING: Controller clock looks wrong: 5 of 6 meters are 259200 s ahead of it; no meter "
                       "clock is changed"));
    const QJsonObject status = guard->status();
    EXPECT_FALSE(status.value("corrections_allowed").toBool());
    EXPECT_EQ(status.value("verdict").toString(), "looks_wrong");
    EXPECT_EQ(status.value("meters_read").toInt(), 6);
    EXPECT_EQ(status.value("agreeing").toInt(), 5);
    EXPECT_EQ(status.value("typical_difference_s").toInt(), 259200);
    EXPECT_EQ(status.value("withheld").toObject().value("controller_clock").toInt(), 6);
    EXPECT_TRUE(status.value("last_warning").toString().startsWith("Controller clock looks wrong: 5 of 6 meters"));

    // A round with nothing withheld says nothing; the next one that withholds says it again.
    guard->round_finished();
    EXPECT_EQ(warnings_containing(""), 1);
    EXPECT_EQ(read("1", kThreeDaysS), "none");
    guard->round_finished();
    EXPECT_EQ(warnings_containing("Controller clock looks wrong: 5 of 6 meters"), 2);
}

TEST_F(ClockGuardTest, controller_ahead_is_told_as_behind)
{
    for (const char* id : {"1", "2", "3"})
        read(id, -kThreeDaysS);
    guard->round_finished();
    EXPECT_TRUE(logged("WARNING: Controller clock looks wrong: 3 of 3 meters are 259200 s behind it; no meter "
                       "clock is changed"));
}

TEST_F(ClockGuardTest, lone_meter_far_off_is_set_once_enough_meters_agree_with_the_controller)
{
    EXPECT_EQ(read("far", kThreeDaysS), "none");
    EXPECT_EQ(waiting, std::vector<std::string>{"far"});
    EXPECT_TRUE(any_log_contains("Clock of meter far is 259200 s off; it is corrected once 3 meters were read"));
    EXPECT_EQ(read("a", 0), "none");
    EXPECT_TRUE(read_again.empty());
    EXPECT_EQ(read("b", -60), "shift 60"); // small differences never wait
    EXPECT_EQ(read_again, std::vector<std::string>{"far"});
    EXPECT_EQ(read("far", kThreeDaysS), "set");
    EXPECT_TRUE(withheld.empty());
    EXPECT_EQ(warnings_containing(""), 0);
    EXPECT_TRUE(guard->status().value("corrections_allowed").toBool());
    EXPECT_EQ(guard->status().value("waiting").toInt(), 0);
}

TEST_F(ClockGuardTest, verdict_known_from_earlier_readings_sets_at_once)
{
    for (const char* id : {"a", "b", "c"})
        read(id, 0);
    EXPECT_EQ(read("far", -kThreeDaysS), "set");
    EXPECT_TRUE(waiting.empty());
}

TEST_F(ClockGuardTest, too_few_meters_in_the_round_leave_a_far_clock_alone)
{
    EXPECT_EQ(read("far", kThreeDaysS), "none");
    EXPECT_EQ(read("a", 0), "none");
    guard->round_finished();
    EXPECT_TRUE(read_again.empty());
    EXPECT_EQ(withheld, std::vector<std::string>{"too_few_meters"});
    EXPECT_TRUE(logged("WARNING: Clock of 1 meters not corrected: 2 meters were read in the last 26 h, 3 are needed "
                       "to tell whether the controller's clock is right (meters far)"));
    EXPECT_EQ(guard->status().value("waiting").toInt(), 0);
}

TEST_F(ClockGuardTest, unsynchronised_controller_clock_corrects_nothing_unless_allowed)
{
    for (const ClockSync state : {ClockSync::Unsynchronised, ClockSync::Unknown}) {
        SCOPED_TRACE(clock_sync_name(state));
        sync = state;
        clear_captured_logs();
        withheld.clear();
        guard->round_finished();
        for (const char* id : {"a", "b", "c"})
            EXPECT_EQ(read(id, 0), "none");
        EXPECT_EQ(read("d", 60), "none");
        EXPECT_EQ(read("e", kThreeDaysS), "none");
        EXPECT_EQ(withheld, (std::vector<std::string>{"unsynchronised", "unsynchronised"}));
        guard->round_finished();
        EXPECT_EQ(warnings_containing("Controller clock is not synchronised (kernel time status: "
                                      + std::string(clock_sync_name(state)) + "); no meter clock is changed"),
                  1);
        EXPECT_FALSE(guard->status().value("corrections_allowed").toBool());
        EXPECT_EQ(guard->status().value("sync").toString().toStdString(), clock_sync_name(state));
    }
    settings.require_sync = false;
    make_guard();
    for (const char* id : {"a", "b", "c"})
        read(id, 0);
    EXPECT_EQ(read("d", 60), "shift -60");
    EXPECT_EQ(read("e", kThreeDaysS), "set");
}

TEST_F(ClockGuardTest, old_readings_and_readings_before_a_step_are_not_compared)
{
    for (const char* id : {"a", "b", "c"})
        read(id, 0);
    clock.advance_ms(27LL * 3600 * 1000); // past the window of 26 h
    EXPECT_EQ(read("far", kThreeDaysS), "none");
    EXPECT_EQ(waiting, std::vector<std::string>{"far"});
    for (const char* id : {"a", "b"})
        read(id, 0);
    EXPECT_EQ(read_again, std::vector<std::string>{"far"});

    // The controller's clock steps: what the meters read against it before means nothing now.
    guard->controller_clock_stepped(-3600);
    EXPECT_EQ(guard->status().value("meters_read").toInt(), 0);
    EXPECT_EQ(read("far", kThreeDaysS), "none");
    EXPECT_EQ(guard->status().value("verdict").toString(), "too_few_meters");
}

TEST_F(ClockGuardTest, no_comparison_when_switched_off)
{
    settings.rules.min_meters = 0;
    make_guard();
    EXPECT_EQ(read("far", kThreeDaysS), "set");
}

TEST(ClockGuardSettings, keys_of_the_clock_group_and_unusable_values)
{
    install_log_capture();
    QTemporaryDir dir;
    const QString ini = dir.filePath("settings.ini");
    const ClockGuardSettings defaults = ClockGuardSettings::read(ini);
    EXPECT_TRUE(defaults.require_sync);
    EXPECT_EQ(defaults.window_h, 26);
    EXPECT_EQ(defaults.rules.min_meters, 3);
    EXPECT_EQ(defaults.rules.suspect_ms, 900000);
    EXPECT_EQ(defaults.rules.spread_ms, 60000);

    struct Case {
        const char* text;
        bool require_sync;
        int window_h;
        int min_meters;
        qint64 suspect_ms;
        qint64 spread_ms;
    };
    const Case cases[] = {
        {"require_sync=false\nwindow_h=48\nmin_meters=5\nsuspect_s=120\nspread_s=30\n", false, 48, 5, 120000, 30000},
        {"require_sync=0\nmin_meters=0\n", false, 26, 0, 900000, 60000},
        {"require_sync=maybe\nwindow_h=0\nmin_meters=-1\nsuspect_s=5\nspread_s=x\n", true, 26, 3, 900000, 60000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QFile f(ini);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray("[clock]\n") + c.text);
        f.close();
        clear_captured_logs();
        const ClockGuardSettings s = ClockGuardSettings::read(ini);
        EXPECT_EQ(s.require_sync, c.require_sync);
        EXPECT_EQ(s.window_h, c.window_h);
        EXPECT_EQ(s.rules.min_meters, c.min_meters);
        EXPECT_EQ(s.rules.suspect_ms, c.suspect_ms);
        EXPECT_EQ(s.rules.spread_ms, c.spread_ms);
    }
    EXPECT_TRUE(any_log_contains("Unusable [clock] suspect_s 5"));
    EXPECT_TRUE(any_log_contains("Unusable [clock] require_sync maybe"));
}
