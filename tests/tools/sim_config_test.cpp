// Configuration from JSON, password file and command line, the checks on it, and the gray list
// the simulator writes for the service.
#include <QDomDocument>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "free_port.h"
#include "sim_fixture.h"

using namespace sim_test;

namespace {

QString write_file(const QTemporaryDir& dir, const char* name, const QByteArray& text)
{
    const QString path = dir.filePath(QString::fromLatin1(name));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
    return path;
}

std::string secret_of(const sim::MeterPlan& p)
{
    return std::string(p.settings.secret.begin(), p.settings.secret.end());
}

// Loads a JSON configuration (into `loaded` when given) and plans its meters; an empty list when
// either step fails.
std::vector<sim::MeterPlan> planned_from_json(const QTemporaryDir& dir, const QByteArray& json,
                                              sim::SimulatorConfig* loaded = nullptr)
{
    sim::SimulatorConfig own;
    sim::SimulatorConfig& c = loaded ? *loaded : own;
    QString error;
    std::vector<sim::MeterPlan> plans;
    EXPECT_TRUE(sim::load_config_file(write_file(dir, "sim.json", json), c, error)) << error.toStdString();
    EXPECT_TRUE(sim::plan_meters(c, plans, error)) << error.toStdString();
    return plans;
}

TEST(SimConfig, json_file_describes_each_meter)
{
    QTemporaryDir dir;
    sim::SimulatorConfig c;
    const std::vector<sim::MeterPlan> plans = planned_from_json(dir, R"({
        "first_port": 5000, "auth": "low", "password": "common", "seed": 3, "profile_entries": 48,
        "start_time": "2024-03-01T00:00:00", "speed": 60, "faults": ["delay,delay_ms=5"],
        "meter_list": [
            {"number": 100, "address": 300, "password": "own", "auth": "high", "clock_offset": -30, "drift": 1.5,
             "faults": [{"kind": "reject_method", "result": 250, "from": 2}]},
            {"number": 200}
        ]})", &c);
    ASSERT_EQ(plans.size(), 2u);
    const sim::MeterSettings& a = plans[0].settings;
    EXPECT_EQ(a.number, 100u);
    EXPECT_EQ(a.physical_address, 300);
    EXPECT_EQ(a.authentication, dlms::Authentication::High);
    EXPECT_EQ(secret_of(plans[0]), "own");
    EXPECT_EQ(a.clock_offset, -30);
    EXPECT_EQ(a.drift_per_day, 1.5);
    ASSERT_EQ(a.faults.size(), 1u);
    EXPECT_EQ(a.faults[0].kind, sim::FaultKind::RejectMethod);
    EXPECT_EQ(a.faults[0].result, 250);
    EXPECT_EQ(a.faults[0].from, 2u);
    EXPECT_EQ(plans[0].port, 5000);
    const sim::MeterSettings& b = plans[1].settings;
    EXPECT_EQ(b.physical_address, sim::default_address(200));
    EXPECT_EQ(b.authentication, dlms::Authentication::Low);
    EXPECT_EQ(secret_of(plans[1]), "common");
    EXPECT_EQ(b.profile_entries, 48u);
    ASSERT_EQ(b.faults.size(), 1u);
    EXPECT_EQ(b.faults[0].kind, sim::FaultKind::Delay);
    EXPECT_EQ(plans[1].port, 5001);
    EXPECT_EQ(c.speed, 60);
    EXPECT_EQ(*c.start_time, sim::from_civil(sim::Civil{2024, 3, 1, 0, 0, 0}));
}

TEST(SimConfig, json_mistakes_are_reported)
{
    QTemporaryDir dir;
    const char* bad[] = {
        "[1, 2]", "{\"meters\": 0}", "{\"meters\": 2.5}", "{\"colour\": 1}", "{\"auth\": \"medium\"}",
        "{\"faults\": [\"explode\"]}", "{\"meter_list\": [{\"port\": 70000}]}", "{\"start_time\": \"yesterday\"}",
    };
    for (const char* text : bad) {
        sim::SimulatorConfig c;
        QString error;
        EXPECT_FALSE(sim::load_config_file(write_file(dir, "bad.json", text), c, error)) << text;
        EXPECT_FALSE(error.isEmpty()) << text;
    }
}

TEST(SimConfig, password_file_names_meters_and_a_default)
{
    QTemporaryDir dir;
    const QString path = write_file(dir, "pw", "# passwords\n\nSecret1\n12345679:oth:er\n");
    sim::SimulatorConfig c = test_config(3);
    c.password.clear();
    QString error;
    ASSERT_TRUE(sim::read_password_file(path, c, error)) << error.toStdString();
    std::vector<sim::MeterPlan> plans;
    ASSERT_TRUE(sim::plan_meters(c, plans, error));
    EXPECT_EQ(secret_of(plans[0]), "Secret1");
    EXPECT_EQ(secret_of(plans[1]), "oth:er");
    EXPECT_EQ(secret_of(plans[2]), "Secret1");
    EXPECT_FALSE(sim::read_password_file(dir.filePath("missing"), c, error));
}

TEST(SimConfig, command_line_overrides_the_json_file)
{
    QTemporaryDir dir;
    const QString json = write_file(dir, "sim.json", R"({"meters": 2, "auth": "none", "first_port": 6000})");
    sim::SimulatorConfig c;
    QString error;
    bool help = false;
    ASSERT_TRUE(sim::configure_from_command_line({"meter_simulator", "--config", json, "--meters", "5", "--auth", "low",
                                                  "--shared-port", "--fault", "delay,delay_ms=10", "--speed", "0"},
                                                 c, error, help))
        << error.toStdString();
    EXPECT_FALSE(help);
    EXPECT_EQ(c.meters, 5);
    EXPECT_EQ(c.authentication, dlms::Authentication::Low);
    EXPECT_EQ(c.first_port, 6000);
    EXPECT_TRUE(c.shared_port);
    ASSERT_EQ(c.faults.size(), 1u);
    EXPECT_EQ(c.faults[0].delay_ms, 10u);
    EXPECT_EQ(c.speed, 0);
}

TEST(SimConfig, command_line_mistakes_are_refused)
{
    const std::vector<QStringList> bad = {
        {"--meters", "0"}, {"--port", "65536"}, {"--auth", "medium"}, {"--fault", "explode"}, {"--speed", "-1"},
        {"--start-time", "noon"}, {"--password-file", "/nonexistent/pw"}, {"12345678"}, {"--unknown"},
    };
    for (QStringList args : bad) {
        args.prepend("meter_simulator");
        sim::SimulatorConfig c;
        QString error;
        bool help = false;
        EXPECT_FALSE(sim::configure_from_command_line(args, c, error, help)) << args.join(' ').toStdString();
        EXPECT_FALSE(error.isEmpty());
    }
}

TEST(SimConfig, plan_refuses_what_a_meter_cannot_be)
{
    struct Row {
        const char* what;
        sim::SimulatorConfig config;
    };
    std::vector<Row> rows;
    sim::SimulatorConfig long_secret = test_config();
    long_secret.password = "0123456789abcdefg";  // 17 bytes: no AES-128 key
    rows.push_back({"long secret", long_secret});
    sim::SimulatorConfig same_address = test_config();
    same_address.shared_port = true;
    same_address.meter_list.resize(2);
    same_address.meter_list[0].number = 0;
    same_address.meter_list[1].number = 16365;  // both compute address 16
    rows.push_back({"same address on one port", same_address});
    sim::SimulatorConfig same_number = test_config();
    same_number.meter_list.resize(2);
    same_number.meter_list[0].number = same_number.meter_list[1].number = 7;
    rows.push_back({"same number", same_number});
    sim::SimulatorConfig ports = test_config(2);
    ports.first_port = 65535;
    rows.push_back({"ports beyond 65535", ports});
    for (const Row& r : rows) {
        std::vector<sim::MeterPlan> plans;
        QString error;
        EXPECT_FALSE(sim::plan_meters(r.config, plans, error)) << r.what;
        EXPECT_FALSE(error.isEmpty()) << r.what;
    }
}

TEST(SimConfig, fault_texts)
{
    struct Row {
        const char* text;
        bool ok;
        sim::FaultKind kind;
        uint32_t from, count;
    } rows[] = {
        {"no_answer", true, sim::FaultKind::NoAnswer, 1, 0},
        {"corrupt_fcs,from=3,count=2", true, sim::FaultKind::CorruptFcs, 3, 2},
        {"truncate,probability=0.5", true, sim::FaultKind::Truncate, 1, 0},
        {"drop,from=0", false, sim::FaultKind::Drop, 0, 0},
        {"garbage,probability=2", false, sim::FaultKind::Garbage, 0, 0},
        {"delay,delay_ms=-1", false, sim::FaultKind::Delay, 0, 0},
        {"refuse_password,colour=red", false, sim::FaultKind::RefusePassword, 0, 0},
        {"", false, sim::FaultKind::NoAnswer, 0, 0},
    };
    for (const Row& r : rows) {
        sim::FaultSpec f;
        std::string error;
        ASSERT_EQ(sim::parse_fault(r.text, f, error), r.ok) << r.text;
        if (!r.ok)
            continue;
        EXPECT_EQ(f.kind, r.kind);
        EXPECT_EQ(f.from, r.from);
        EXPECT_EQ(f.count, r.count);
    }
}

TEST_F(SimTest, gray_list_matches_the_meters_and_is_readable_by_the_owner_only)
{
    QTemporaryDir dir;
    sim::SimulatorConfig c = test_config(3);
    c.gray_list = dir.filePath("gray_list.xml");
    c.password = "a&b<\"c>";  // escaped in the attribute
    // A file left with wider permissions gets the narrow ones.
    write_file(dir, "gray_list.xml", "old");
    QFile::setPermissions(c.gray_list, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    start(c);

    QFile f(c.gray_list);
    EXPECT_EQ(f.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    EXPECT_TRUE(text.startsWith("<!DOCTYPE gray_list_meters>")) << text.toStdString();
    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(text));
    EXPECT_EQ(doc.doctype().name(), "gray_list_meters");
    const QDomNodeList meters = doc.documentElement().elementsByTagName("meter");
    ASSERT_EQ(meters.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const QDomElement m = meters.at(i).toElement();
        EXPECT_EQ(m.attribute("meter_id").toUInt(), 12345678u + static_cast<unsigned>(i));
        EXPECT_EQ(m.attribute("password"), "a&b<\"c>");
        EXPECT_EQ(m.attribute("meter_address").toUInt(), sim::default_address(12345678u + static_cast<unsigned>(i)));
        EXPECT_EQ(m.attribute("ip"), "127.0.0.1");
        EXPECT_EQ(m.attribute("port").toUInt(), port(static_cast<std::size_t>(i)));
    }
}

// A fleet larger than one address's ports: meters on the same port number at different loopback
// addresses are separate lines, each reached at its own address, and the gray list says where.
TEST_F(SimTest, meters_with_addresses_of_their_own_share_a_port_number_and_the_gray_list_names_them)
{
    const quint16 shared = free_port();
    ASSERT_NE(shared, 0);
    QTemporaryDir dir;
    sim::SimulatorConfig c = test_config(3);
    c.gray_list = dir.filePath("gray_list.xml");
    c.meter_list.resize(3);
    // Numbers 16365 and 0 compute the same HDLC address: allowed on one port number at two addresses.
    c.meter_list[0].number = 5;
    c.meter_list[1].number = 16365;
    c.meter_list[1].port = shared;
    c.meter_list[1].listen = QStringLiteral("127.0.0.2");
    c.meter_list[2].number = 0;
    c.meter_list[2].port = shared;
    c.meter_list[2].listen = QStringLiteral("127.0.0.3");
    start(c);

    QFile f(c.gray_list);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QDomDocument doc;
    ASSERT_TRUE(doc.setContent(f.readAll()));
    const QDomNodeList meters = doc.documentElement().elementsByTagName("meter");
    ASSERT_EQ(meters.size(), 3);
    const char* ips[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(meters.at(i).toElement().attribute("ip"), ips[i]) << i;
    EXPECT_EQ(meters.at(1).toElement().attribute("port").toUInt(), shared);
    EXPECT_EQ(meters.at(2).toElement().attribute("port").toUInt(), shared);

    for (const char* ip : {"127.0.0.2", "127.0.0.3"}) {
        QTcpSocket s;
        s.connectToHost(QString::fromLatin1(ip), shared);
        EXPECT_TRUE(s.waitForConnected(5000)) << ip;
    }
    QTcpSocket elsewhere;
    elsewhere.connectToHost(QStringLiteral("127.0.0.4"), shared);
    EXPECT_FALSE(elsewhere.waitForConnected(5000));
}

TEST(SimConfig, a_meter_list_entry_takes_an_address_to_listen_on)
{
    QTemporaryDir dir;
    const std::vector<sim::MeterPlan> plans = planned_from_json(dir, R"({"listen": "127.0.0.1",
        "meter_list": [{"number": 1, "port": 5000, "listen": "127.0.0.5"}, {"number": 2, "port": 5000}]})");
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans[0].listen, "127.0.0.5");
    EXPECT_EQ(plans[1].listen, "127.0.0.1");
    sim::SimulatorConfig c;
    QString error;
    const QString wrong = write_file(dir, "wrong.json", R"({"meter_list": [{"number": 1, "listen": 5}]})");
    EXPECT_FALSE(sim::load_config_file(wrong, c, error));
}

}  // namespace
