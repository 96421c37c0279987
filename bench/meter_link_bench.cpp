// One complete hourly-profile poll of one simulated meter on loopback, as the service runs it:
// TCP connect, SNRM/UA, AARQ/AARE, HLS pass 3/4, GET capture objects, GET entries in use, GET the
// last two rows by entry, then the reset. The simulator runs on the same thread, so the CPU time
// includes the meter's side. Counters: frames the service sent per poll (each one is a round trip
// on HDLC with window 1) against the six requests the protocol cannot do without. Argument
// ciphered:1 polls a meter with HLS-GMAC and authenticated encryption (suite 0) instead of the
// password's HLS: the CPU time of both against each other is the cost of ciphering.
// BM_HourlyProfilePollServiceCpu runs the meter on a thread of its own and reports the CPU time of
// the service's thread alone per poll: the service's own cost, without the simulated meter's.
#include "dlms_controller.h"
#include "sim_log.h"
#include "sim_simulator.h"

#include "dlms/cosem_profile_generic.h"
#include "dlms/object_collection.h"

#include <QCoreApplication>
#include <QThread>

#include <benchmark/benchmark.h>
#include <easylogging++.h>

#include <ctime>
#include <memory>
#include <stdexcept>
#include <utility>

namespace {

constexpr int kMinimumRoundTrips = 6;  // SNRM, AARQ, pass 3, three GETs
const std::string kHourProfile = "1.0.99.1.0.255";

class HourlyPoll : public QObject {
public:
    HourlyPoll(DLMSController& controller, DeviceDescription meter, MeterAccessPolicy policy)
        : controller_(controller), meter_(std::move(meter)), policy_(std::move(policy))
    {
        connect(&controller_, &DLMSController::state_changed, this, [this](DLMSControllerStates s) {
            if (s == DLMSControllerStates::ConnectedToMeter)
                read(3);
            else if (s == DLMSControllerStates::WrongMeterPassword)
                fail();
        });
        connect(&controller_, &DLMSController::object_read, this,
                [this](dlms::CosemObject* o, const DeviceDescription&, int code) { on_read(o, code); });
        connect(&controller_, &DLMSController::error_request, this, [this] { fail(); });
        connect(&controller_, &DLMSController::no_meter_answer, this, [this] { fail(); });
    }

    bool run()
    {
        done_ = failed_ = false;
        controller_.connect_to_meter(meter_, policy_);
        while (!done_)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        return !failed_;
    }

private:
    void read(int attribute, std::optional<Entry_Descriptor> entry = std::nullopt)
    {
        attribute_ = attribute;
        dlms::CosemObject* o = controller_.find_object_by_LN(QString::fromStdString(kHourProfile), 7);
        if (o == nullptr)
            o = dlms::create_object(7, kHourProfile).release();
        controller_.read_object(o, attribute, std::nullopt, entry);
    }

    void on_read(dlms::CosemObject* o, int code)
    {
        if (code != 0)
            return fail();
        if (attribute_ == 3)
            return read(7);
        if (attribute_ == 7) {
            const uint32_t entries = static_cast<dlms::ProfileGenericObject*>(o)->entries_in_use();
            return read(2, Entry_Descriptor{entries > 1 ? entries - 1 : 1, 2, 0, 0});
        }
        // The poll counts only when the two rows really came.
        if (static_cast<dlms::ProfileGenericObject*>(o)->buffer().size() != 2)
            return fail();
        controller_.reset_connection_from_meter(meter_);
        done_ = true;
    }

    void fail()
    {
        controller_.reset_connection_from_meter(meter_);
        failed_ = done_ = true;
    }

    DLMSController& controller_;
    DeviceDescription meter_;
    MeterAccessPolicy policy_;
    int attribute_ = 0;
    bool done_ = false;
    bool failed_ = false;
};

// max_info: the largest HDLC information field the meter accepts (0: the simulator's default, 110).
sim::SimulatorConfig meter_config(bool ciphered, int max_info = 0)
{
    sim::SimulatorConfig config;
    if (max_info > 0)
        config.max_info = static_cast<uint16_t>(max_info);
    if (ciphered) {
        config.authentication = dlms::Authentication::HighGmac;
        config.security = dlms::SecurityPolicy::AuthenticatedEncrypted;
        (void)dlms::SecretKey::from_hex("000102030405060708090A0B0C0D0E0F", config.keys.block_cipher_key);
        (void)dlms::SecretKey::from_hex("D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF", config.keys.authentication_key);
    }
    config.first_port = 0;
    config.speed = 0;
    config.history_days = 3;
    config.log_level = 0;
    sim::log::set_level(0);
    return config;
}

// The meter as the service knows it from the gray list.
std::pair<DeviceDescription, MeterAccessPolicy> meter_entry(sim::Simulator& simulator, const sim::SimulatorConfig& config,
                                                            bool ciphered)
{
    Channel channel;
    channel.connection_type = static_cast<uint8_t>(ConnectionTypeMeter::TCP_HDLC);
    channel.physical_address = std::to_string(simulator.meter(0).settings().physical_address);
    channel.parameters = "127.0.0.1:" + std::to_string(simulator.port_of(0));
    const DeviceDescription meter{std::to_string(simulator.meter(0).number()), {channel}};
    MeterAccessPolicy policy;
    policy.meter_id = meter.meter_id;
    MeterSecurity security;
    security.encrypt_type = ciphered ? EncryptTypes::HighGmac : EncryptTypes::HighPassword;
    security.password = sim::kDefaultPassword;
    if (ciphered) {
        security.ciphering = CipheringPolicy::AuthenticatedEncrypted;
        security.block_cipher_key = config.keys.block_cipher_key;
        security.authentication_key = config.keys.authentication_key;
    }
    policy.security_list = {security};
    return {meter, policy};
}

void BM_HourlyProfilePoll(benchmark::State& state)
{
    const bool ciphered = state.range(0) != 0;
    const sim::SimulatorConfig config = meter_config(ciphered, static_cast<int>(state.range(1)));
    sim::Simulator simulator(config);
    QString error;
    if (!simulator.start(error)) {
        state.SkipWithError(error.toStdString().c_str());
        return;
    }
    const auto [meter, policy] = meter_entry(simulator, config, ciphered);

    DLMSController controller;
    InvocationCounters counters;  // in memory: the stored reservation comes once per 10000 counters
    controller.set_ciphering({0x4B, 0x4B, 0x4B, 0, 0, 0, 0, 1}, &counters);
    HourlyPoll poll(controller, meter, policy);
    const uint64_t frames_before = simulator.meter(0).counters().frames_in;
    int64_t polls = 0;
    for (auto _ : state) {
        if (!poll.run()) {
            state.SkipWithError("poll failed");
            return;
        }
        ++polls;
    }
    const double frames = static_cast<double>(simulator.meter(0).counters().frames_in - frames_before);
    state.counters["round_trips"] = benchmark::Counter(frames / static_cast<double>(polls));
    state.counters["minimum"] = benchmark::Counter(kMinimumRoundTrips);
    state.counters["polls_per_s"] = benchmark::Counter(static_cast<double>(polls), benchmark::Counter::kIsRate);
}

// At 110 bytes the ciphered capture objects of the hour profile come in two segments; at 128 (the
// HDLC default) in one, and the ciphered poll takes as many round trips as the plain one.
BENCHMARK(BM_HourlyProfilePoll)
    ->ArgNames({"ciphered", "max_info"})
    ->ArgsProduct({{0, 1}, {110, 128}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The simulated meter on a thread of its own: its work no longer counts in the service's thread.
class MeterThread {
public:
    explicit MeterThread(const sim::SimulatorConfig& config)
    {
        thread_.start();
        context_.moveToThread(&thread_);
        QMetaObject::invokeMethod(
            &context_,
            [&] {
                simulator_ = std::make_unique<sim::Simulator>(config);
                started_ = simulator_->start(error_);
            },
            Qt::BlockingQueuedConnection);
    }
    ~MeterThread()
    {
        QMetaObject::invokeMethod(&context_, [&] { simulator_.reset(); }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    bool started() const { return started_; }
    const QString& error() const { return error_; }
    sim::Simulator& simulator() { return *simulator_; }

private:
    QThread thread_;
    QObject context_;
    std::unique_ptr<sim::Simulator> simulator_;
    bool started_ = false;
    QString error_;
};

double thread_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The same poll with the meter on its own thread; the time reported is the CPU time of the
// service's thread alone (meter link, DLMS session, ciphering), per poll.
void BM_HourlyProfilePollServiceCpu(benchmark::State& state)
{
    const bool ciphered = state.range(0) != 0;
    const sim::SimulatorConfig config = meter_config(ciphered, static_cast<int>(state.range(1)));
    MeterThread meter_thread(config);
    if (!meter_thread.started()) {
        state.SkipWithError(meter_thread.error().toStdString().c_str());
        return;
    }
    const auto [meter, policy] = meter_entry(meter_thread.simulator(), config, ciphered);
    DLMSController controller;
    InvocationCounters counters;
    controller.set_ciphering({0x4B, 0x4B, 0x4B, 0, 0, 0, 0, 1}, &counters);
    HourlyPoll poll(controller, meter, policy);
    for (auto _ : state) {
        const double before = thread_cpu_seconds();
        if (!poll.run()) {
            state.SkipWithError("poll failed");
            return;
        }
        state.SetIterationTime(thread_cpu_seconds() - before);
    }
}

BENCHMARK(BM_HourlyProfilePollServiceCpu)
    ->ArgNames({"ciphered", "max_info"})
    ->ArgsProduct({{0, 1}, {110, 128}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    el::Configurations quiet;
    quiet.setToDefault();
    quiet.setGlobally(el::ConfigurationType::Enabled, "false");
    el::Loggers::reconfigureAllLoggers(quiet);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
