#pragma once
// Shared pieces of the payload tests: captured log lines, profile objects built from values as a
// meter sends them, readable hex, and a recorder of the creators' signals.
#include "read_position.h"
#include "records.h"

#include "dlms/cosem_profile_generic.h"

#include <QByteArray>
#include <QObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Lines of the "default" logger ("WARNING: text", "INFO: text") and Qt debug lines ("DEBUG: text"),
// in order, since the last clear.
std::vector<std::string> captured_logs();
void clear_captured_logs();
void install_log_capture();
bool logged(const std::string& line);
bool any_log_contains(const std::string& part);

// "42 06 23 ..." for readable comparisons; `bytes("42 06 23")` the other way round.
std::string hex(const QByteArray& bytes);
QByteArray bytes(const char* spaced_hex);

// A clock column cell as meters send it: a 12-byte octet string.
dlms::Value time_cell(int year, int month, int day, int hour, int minute, int second);
dlms::Value time_cell_01_03_2024_12_00();

struct Column {
    uint16_t class_id;
    const char* obis;
    int8_t attribute;
};
std::unique_ptr<dlms::ProfileGenericObject> make_profile(const char* table, const std::vector<Column>& columns,
                                                         const std::vector<std::vector<dlms::Value>>& rows,
                                                         uint32_t entries_in_use = 0);
// Capture columns of a table: the clock, then one register per value column.
std::vector<Column> clock_and_registers(const std::vector<const char*>& register_obis);

MeterExchangeScript read_script(uint8_t class_id, const std::string& obis, uint8_t index);

// A remembered read position: last entry delivered, entries in use seen, capacity (-1 unknown) and
// capture time of the last delivered row.
ReadPosition position_at(uint32_t last_entry, uint32_t in_use, int64_t capacity = -1, QDateTime time = QDateTime());
DeviceDescription meter(const std::string& meter_id);

// Every forced script and payload a creator or handler emits, in order.
struct Emitted {
    std::vector<MeterExchangeScript> forced;
    std::vector<std::pair<std::string, QByteArray>> payloads;
    std::vector<std::string> order; // "forced" / "payload"
};
template <typename Source>
void record(Source* source, Emitted& emitted)
{
    QObject::connect(source, &Source::make_request_data_force,
                     [&emitted](const MeterExchangeScript& s) { emitted.forced.push_back(s); emitted.order.push_back("forced"); });
    QObject::connect(source, &Source::send_varnok5, [&emitted](const std::string& m, const QByteArray& p) {
        emitted.payloads.emplace_back(m, p);
        emitted.order.push_back("payload");
    });
}

// Components with fixed file names in the working directory get a fresh one per test.
class WorkingDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    QByteArray read_file(const QString& name) const;

    QTemporaryDir dir_;
    QString previous_;
};

// The byte vectors assume a host whose local zone is UTC (ctest sets TZ=UTC).
void expect_host_zone_utc();
