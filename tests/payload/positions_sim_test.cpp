// A meter whose event log is full and wraps keeps delivering its new records: the polling engine
// and the profile creator with read positions against a simulated meter on loopback TCP.
#include "log_lines.h"
#include "read_position_settings.h"
#include "spodes_controller.h"
#include "varnok5_from_profile_generic_creator.h"

#include "sim_simulator.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>

namespace {
constexpr uint32_t kMeter = 3001;
constexpr uint32_t kCapacity = 8;
const char* const kLog = "0.0.99.98.1.255";

bool finished(Status_execute_task s)
{
    return s != Status_execute_task::not_supported && s != Status_execute_task::wait_begin_starting_execute;
}

class WrappingLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        sim::SimulatorConfig config;
        config.first_port = 0;
        config.listen = QStringLiteral("127.0.0.1");
        config.speed = 0; // the meter's clock moves only when the test moves it
        ASSERT_TRUE(sim::parse_start_time(QStringLiteral("2024-03-15T12:00:00"), config.start_time));
        config.history_days = 1;
        config.events_per_day = 0; // only the records this test writes
        config.profile_entries = kCapacity;
        config.log_level = 0;
        sim::MeterOverride meter;
        meter.number = kMeter;
        meter.password = "12345678";
        meter.authentication = dlms::Authentication::High;
        config.meter_list.push_back(meter);
        simulator_ = std::make_unique<sim::Simulator>(std::move(config));
        QString error;
        ASSERT_TRUE(simulator_->start(error)) << error.toStdString();

        Channel channel;
        channel.connection_type = static_cast<uint8_t>(ConnectionTypeMeter::TCP_HDLC);
        channel.physical_address = std::to_string(simulator_->meter(0).settings().physical_address);
        channel.parameters = "127.0.0.1:" + std::to_string(simulator_->port_of(0));
        device_ = DeviceDescription{std::to_string(kMeter), {channel}};

        engine_ = std::make_unique<SPODESController>(store_);
        engine_->set_wait_meter_timeout(5);
        MeterExchangeScript capture_objects;
        capture_objects.service_id = DLMS_COMMAND_GET;
        capture_objects.class_id = 7;
        capture_objects.obis = kLog;
        capture_objects.index = 3;
        MeterExchangeScript count = capture_objects;
        count.index = 7;
        MeterExchangeTask task;
        task.task_id = 11;
        task.meter_ids = {device_.meter_id};
        task.meter_scripts = {capture_objects, count};
        task.execution_date_times = {ExecutionTimeDate{QTime(12, 0, 0), QDate()}};
        engine_->set_meters({device_});
        engine_->set_meter_policies(
            {MeterAccessPolicy{device_.meter_id, 0, {MeterSecurity{EncryptTypes::HighPassword, "12345678"}}}});
        engine_->set_meter_tasks({task});
    }

    void use_creator(const ReadPositionSettings& positions)
    {
        creator_ = std::make_unique<Varnok5FromProfileGenericCreator>(positions);
        QObject::connect(engine_.get(), &SPODESController::object_data_read_from_meter, creator_.get(),
                         [this](dlms::CosemObject* object, const DeviceDescription& meter,
                                const MeterExchangeScript& script) {
                             creator_->create_varnok5(object, meter, script, false);
                         });
        QObject::connect(creator_.get(), &IVarnok5Creator::make_request_data_force, engine_.get(),
                         &SPODESController::add_script_force);
        QObject::connect(creator_.get(), &IVarnok5Creator::send_varnok5,
                         [this](const std::string&, const QByteArray& payload) { payloads_.push_back(payload); });
    }

    // Writes records one minute apart; their first cell is `code`, `code + 1`, ...
    void write_records(int count, uint32_t code)
    {
        for (int i = 0; i < count; ++i) {
            simulator_->clock().advance(60);
            simulator_->meter(0).record_event(1, {code + static_cast<uint32_t>(i), 0, 0, 0});
        }
    }

    // One run of the task; returns the first cell of every record delivered.
    std::vector<uint32_t> poll()
    {
        payloads_.clear();
        bool ended = false;
        const QMetaObject::Connection watch = QObject::connect(
            engine_.get(), &SPODESController::status_execute_task_changed,
            [&ended](const MeterExchangeStatus& s) { ended = ended || finished(s.status); });
        engine_->meters_manager().alarm_occured(QDate(), QTime(12, 0, 0));
        QDeadlineTimer deadline(120000);
        auto done = [&] { return ended && engine_->meters_manager().is_idle(); };
        while (!deadline.hasExpired() && !done())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QObject::disconnect(watch);
        EXPECT_TRUE(done()) << "the run ends";
        std::vector<uint32_t> codes;
        indexes_.clear();
        for (const QByteArray& p : payloads_) {
            // The send index: the first 12 bits of the index header.
            indexes_.push_back((static_cast<uint8_t>(p[1]) << 4) | (static_cast<uint8_t>(p[2]) >> 4));
            EXPECT_EQ(p.size(), 13) << "one-byte event layout";
            if (p.size() == 13)
                codes.push_back(static_cast<uint8_t>(p[12]));
        }
        return codes;
    }

    QTemporaryDir dir_;
    std::unique_ptr<sim::Simulator> simulator_;
    DeviceDescription device_;
    ExchangeStatusController store_;
    std::unique_ptr<SPODESController> engine_;
    std::unique_ptr<Varnok5FromProfileGenericCreator> creator_;
    std::vector<QByteArray> payloads_;
    std::vector<int> indexes_; // of the rows of the last poll
};
} // namespace

TEST_F(WrappingLogTest, full_log_keeps_delivering_its_new_records)
{
    ReadPositionSettings positions;
    positions.file = dir_.filePath("read_positions.dat");
    use_creator(positions);

    write_records(kCapacity, 1);            // the log is full from the start
    EXPECT_TRUE(poll().empty());            // first contact: counted, the newest entry's time noted
    write_records(2, 20);
    EXPECT_EQ(poll(), (std::vector<uint32_t>{8, 20, 21})) << "capacity read, then by time from first contact";
    write_records(3, 30);
    EXPECT_EQ(poll(), (std::vector<uint32_t>{21, 30, 31, 32})) << "by time, the last delivered again";
    EXPECT_EQ(indexes_, (std::vector<int>{4, 5, 6, 7})) << "the newest rows of a table of 8";
    write_records(kCapacity + 2, 40);       // more than the log holds: the oldest are gone on the meter
    const std::vector<uint32_t> codes = poll();
    EXPECT_EQ(codes, (std::vector<uint32_t>{42, 43, 44, 45, 46, 47, 48, 49}));
    EXPECT_TRUE(poll() == std::vector<uint32_t>{49}) << "nothing new: only the last delivered again";
}

TEST_F(WrappingLogTest, log_that_fills_up_between_polls_is_read_by_capture_time)
{
    ReadPositionSettings positions;
    positions.file = dir_.filePath("read_positions.dat");
    use_creator(positions);

    write_records(3, 1);
    EXPECT_TRUE(poll().empty());
    write_records(2, 10);
    EXPECT_EQ(poll(), (std::vector<uint32_t>{3, 10, 11}));
    write_records(10, 20); // the log holds the last 8 of them; entry numbers moved on
    install_log_line_capture(true);
    captured_log_lines().clear();
    EXPECT_EQ(poll(), (std::vector<uint32_t>{22, 23, 24, 25, 26, 27, 28, 29}));
    // Records 20 and 21 were overwritten before they could be read: said once, never silently.
    int lost = 0;
    for (const std::string& line : captured_log_lines())
        lost += line.rfind("WARNING: Rows lost: table 0.0.99.98.1.255", 0) == 0;
    EXPECT_EQ(lost, 1);
}

TEST_F(WrappingLogTest, without_read_positions_a_full_log_gives_nothing_new)
{
    use_creator(ReadPositionSettings::disabled());
    write_records(kCapacity, 1);
    EXPECT_TRUE(poll().empty());
    write_records(3, 30);
    EXPECT_TRUE(poll().empty()) << "the count stays at the capacity";
}
