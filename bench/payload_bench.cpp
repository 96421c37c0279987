// Payloads per second, end to end: a profile buffer as the DLMS stack stores it goes through the
// result handler (debug print included), the profile creator and the uplink sender to the JSON text.
// Log lines are formatted as in the service but written nowhere, so the figure is CPU, not disk.
#include "gray_meter_list_settings.h"
#include "result_task_handler.h"
#include "varnok5_sender.h"

#include "dlms/cosem_profile_generic.h"

#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <easylogging++.h>

#include <memory>

namespace {
void quiet_logs()
{
    static const bool done = [] {
        el::Loggers::addFlag(el::LoggingFlag::AutoSpacing);
        el::Loggers::getLogger("default");
        el::Configurations quiet;
        quiet.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
        quiet.setGlobally(el::ConfigurationType::ToFile, "false");
        el::Loggers::reconfigureAllLoggers(quiet);
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        return true;
    }();
    (void)done;
}

dlms::Value capture(uint16_t class_id, dlms::Obis obis)
{
    return dlms::Value::structure({dlms::Value::uint16(class_id),
                                   dlms::Value::octet_string(dlms::Bytes(obis.bytes.begin(), obis.bytes.end())),
                                   dlms::Value::int8(2), dlms::Value::uint16(0)});
}

dlms::Value time_cell(int i)
{
    return dlms::Value::octet_string(dlms::DateTime::make(2024, 3, 1 + (i / 24) % 28, i % 24, 0, 0).to_bytes());
}

// Hour profile: clock, A+, A-, R+, R- (the usual SPODES columns).
std::unique_ptr<dlms::ProfileGenericObject> hour_profile(int rows)
{
    auto p = std::make_unique<dlms::ProfileGenericObject>(dlms::Obis(1, 0, 99, 1, 0, 255));
    (void)p->set_attribute(3, dlms::Value::array({capture(8, {0, 0, 1, 0, 0, 255}), capture(3, {1, 0, 1, 29, 0, 255}),
                                                  capture(3, {1, 0, 2, 29, 0, 255}), capture(3, {1, 0, 3, 29, 0, 255}),
                                                  capture(3, {1, 0, 4, 29, 0, 255})}));
    std::vector<dlms::Value> buffer;
    for (int i = 0; i < rows; ++i)
        buffer.push_back(dlms::Value::structure({time_cell(i), dlms::Value::uint32(1500u + i), dlms::Value::uint32(20u),
                                                 dlms::Value::uint32(300u), dlms::Value::uint32(7u * i)}));
    (void)p->set_attribute(2, dlms::Value::array(buffer));
    (void)p->set_attribute(7, dlms::Value::uint32(static_cast<uint32_t>(rows) + 1000));
    return p;
}

// Voltage event log: clock, event code, U phase A, U phase B, U phase C.
std::unique_ptr<dlms::ProfileGenericObject> voltage_events(int rows)
{
    auto p = std::make_unique<dlms::ProfileGenericObject>(dlms::Obis(0, 0, 99, 98, 0, 255));
    (void)p->set_attribute(3, dlms::Value::array({capture(8, {0, 0, 1, 0, 0, 255}), capture(1, {0, 0, 96, 11, 0, 255}),
                                                  capture(3, {1, 0, 32, 7, 0, 255}), capture(3, {1, 0, 52, 7, 0, 255}),
                                                  capture(3, {1, 0, 72, 7, 0, 255})}));
    std::vector<dlms::Value> buffer;
    for (int i = 0; i < rows; ++i)
        buffer.push_back(dlms::Value::structure({time_cell(i), dlms::Value::uint8(static_cast<uint8_t>(i % 40)),
                                                 dlms::Value::uint16(2300), dlms::Value::uint16(2310),
                                                 dlms::Value::uint16(2290)}));
    (void)p->set_attribute(2, dlms::Value::array(buffer));
    (void)p->set_attribute(7, dlms::Value::uint32(static_cast<uint32_t>(rows) + 1000));
    return p;
}

void run(benchmark::State& state, std::unique_ptr<dlms::ProfileGenericObject> (*make)(int))
{
    quiet_logs();
    QTemporaryDir dir;
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir.path()); // the gray list lives in the working directory
    {
        GrayMeterListSettings gray_list;
        ResultTaskHandler handler(gray_list);
        Varnok5Sender sender;
        sender.set_routing_key(QStringLiteral("none.0.ul.zelkor1_stm.varnok5."));
        QObject::connect(&handler, &ResultTaskHandler::send_varnok5, &sender, &Varnok5Sender::send_varnok5);
        int64_t json_bytes = 0;
        int64_t messages = 0;
        QObject::connect(&sender, &Varnok5Sender::send_json_to_rabbit, [&](const QByteArray& json, const QString&) {
            json_bytes += json.size();
            ++messages;
        });
        const int rows = static_cast<int>(state.range(0));
        const auto profile = make(rows);
        DeviceDescription meter;
        meter.meter_id = "12345678";
        MeterExchangeScript script;
        script.service_id = 192;
        script.class_id = 7;
        script.obis = profile->name();
        script.index = 7;
        handler.on_object_data_read_from_meter_by_script(profile.get(), meter, script); // stores the count
        script.index = 2;
        for (auto _ : state)
            handler.on_object_data_read_from_meter_by_script(profile.get(), meter, script);
        if (messages != static_cast<int64_t>(state.iterations()) * rows)
            state.SkipWithError("not every row became an uplink");
        state.SetItemsProcessed(messages);
        state.SetBytesProcessed(json_bytes);
    }
    QDir::setCurrent(previous);
}

void BM_HourProfileRowsToJson(benchmark::State& state)
{
    run(state, hour_profile);
}

void BM_EventRowsToJson(benchmark::State& state)
{
    run(state, voltage_events);
}
} // namespace

// 2 rows: what one hourly poll reads; 48: a catch-up read.
BENCHMARK(BM_HourProfileRowsToJson)->Arg(2)->Arg(48);
BENCHMARK(BM_EventRowsToJson)->Arg(4)->Arg(48);
BENCHMARK_MAIN();
