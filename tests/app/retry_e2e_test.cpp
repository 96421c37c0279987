// Retries within the period: two meters of the gray list are down at five past the hour and come
// back a little later; their tasks are polled again a minute after the round, and their hour rows
// arrive within the same hour, the rows a first try would have sent.
#include "e2e_fixture.h"
#include "metrics_scrape.h"

#include <gtest/gtest.h>

#include <set>

namespace {
const std::vector<uint32_t> kLate = {31000061, 31000062};
const std::vector<uint32_t> kOnTime = {31000051, 31000052};
} // namespace

TEST_F(ServiceEndToEndTest, meters_down_at_their_due_time_are_polled_again_within_the_hour)
{
    const quint16 late_ports[] = {free_port(), free_port()};
    const quint16 metrics_port = free_port();
    ASSERT_TRUE(late_ports[0] != 0 && late_ports[1] != 0 && late_ports[0] != late_ports[1] && metrics_port != 0);

    QJsonArray on_time;
    for (uint32_t number : kOnTime)
        on_time.append(QJsonObject{{"number", static_cast<qint64>(number)}});
    ASSERT_NO_FATAL_FAILURE(start_simulator({{"meter_list", on_time}}, "simulator_gray_list.xml"));
    // The late meters are in the gray list, on ports where nothing listens yet.
    QByteArray gray_list = read_file("simulator_gray_list.xml");
    QByteArray late_entries;
    for (int i = 0; i < 2; ++i)
        late_entries += " <meter meter_id=\"" + QByteArray::number(kLate[i])
                        + "\" password=\"e2eSecret0042\" meter_address=\"0\" ip=\"127.0.0.1\" port=\""
                        + QByteArray::number(late_ports[i]) + "\"/>\n";
    ASSERT_TRUE(gray_list.contains("</gray_list_meters>")) << gray_list.constData();
    gray_list.replace("</gray_list_meters>", late_entries + "</gray_list_meters>");
    ASSERT_TRUE(write_file(path("gray_list.xml"), gray_list));

    ASSERT_NO_FATAL_FAILURE(start_listener());
    ASSERT_NO_FATAL_FAILURE(start_service(
        QStringLiteral("[retries]\nhourly_pauses_min=1,2\n[metrics]\nlisten=127.0.0.1:%1\n").arg(metrics_port)));
    ASSERT_TRUE(wait_until([&] { return service_log_contains("no answer: 2"); }, kWaitMs)) << diagnostics();
    const QDateTime round_at = service_now();

    // The late meters come up, their clocks where the service's is.
    Child late;
    QJsonArray late_list;
    for (int i = 0; i < 2; ++i)
        late_list.append(QJsonObject{{"number", static_cast<qint64>(kLate[i])}, {"port", late_ports[i]}});
    const QJsonObject late_config{{"first_port", 0},
                                  {"auth", "high"},
                                  {"password_file", path("meter_passwords")},
                                  {"start_time", service_now().toString("yyyy-MM-ddThh:mm:ss")},
                                  {"gray_list", path("late_gray_list.xml")},
                                  {"log_level", 1},
                                  {"meter_list", late_list}};
    ASSERT_TRUE(write_file(path("late.json"), QJsonDocument(late_config).toJson()));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TZ", "UTC");
    late->setProcessEnvironment(env);
    late->setProcessChannelMode(QProcess::MergedChannels);
    late->setStandardOutputFile(path("late.out"));
    late->start(SIMULATOR_BINARY, {"--config", path("late.json")});
    ASSERT_TRUE(late->waitForStarted(10000));

    const auto all_rows = [&] {
        read_uplinks();
        return every_meter_sent("hour profile", 2, kLate) && every_meter_sent("hour profile", 2, kOnTime);
    };
    ASSERT_TRUE(wait_until(all_rows, kWaitMs)) << uplinks_.size() << " uplinks so far\n"
                                               << diagnostics() << read_file("late.out").right(2000).constData();
    const QDateTime arrived_at = service_now();
    const QDateTime next_due(start_.date(), QTime(start_.time().hour(), 5), Qt::UTC);
    EXPECT_LT(arrived_at, next_due.addSecs(3600)) << "the retry came after the task's next due time";
    EXPECT_GT(arrived_at, round_at) << "rows of the late meters came with the first round";

    // The rows a first try sends: the two hours before the poll, as the meters on time sent them.
    const uint32_t hour =
        static_cast<uint32_t>(QDateTime(start_.date(), QTime(start_.time().hour(), 0), Qt::UTC).toSecsSinceEpoch())
        + 10800;
    for (const auto& [meter, rows] : uplinks_of_kind("hour profile")) {
        SCOPED_TRACE("meter " + meter);
        std::set<uint32_t> times;
        for (const Uplink* u : rows) {
            ASSERT_EQ(u->decoded.columns.size(), 4u) << describe_varnok5(u->decoded);
            times.insert(u->decoded.time);
        }
        EXPECT_EQ(rows.size(), 2u) << "each row once";
        EXPECT_EQ(times, (std::set<uint32_t>{hour - 3600, hour}));
    }

    const QByteArray log = read_file("service.out");
    EXPECT_TRUE(log.contains("meter tasks that failed earlier in their period")) << diagnostics();
    // The round line keeps its words and adds the retries (one round or two, as the pauses end).
    EXPECT_TRUE(log.contains("no answer: 0 seconds:")) << diagnostics();
    ASSERT_TRUE(wait_until([&] { return service_log_contains(" retries done: "); }, 60000)) << diagnostics();
    const CommandReply r = send_command("get_service_status");
    const QJsonObject polling = r.reply.value("data").toObject().value("polling").toObject();
    const QJsonObject retries = polling.value("retries").toObject();
    EXPECT_GE(retries.value("run").toInt(), 2) << r.output.constData();
    EXPECT_GE(retries.value("done").toInt(), 2) << r.output.constData();
    EXPECT_GE(polling.value("last_round").toObject().value("retries_done").toInt(), 1) << r.output.constData();
    const QByteArray metrics = scrape(metrics_port);
    EXPECT_EQ(sample(metrics, "s2v_task_retries_total{outcome=\"done\"}").value_or(-1), 2) << metrics.constData();
}
