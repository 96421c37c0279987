#include "test_support.h"

#include "log_lines.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <utility>

std::vector<std::string> captured_logs()
{
    return captured_log_lines();
}

void clear_captured_logs()
{
    captured_log_lines().clear();
}

void install_log_capture()
{
    install_log_line_capture(/*quiet=*/true);
}

bool logged(const std::string& line)
{
    for (const std::string& l : captured_log_lines())
        if (l == line)
            return true;
    return false;
}

bool any_log_contains(const std::string& part)
{
    for (const std::string& l : captured_log_lines())
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

std::string hex(const QByteArray& data)
{
    return data.toHex(' ').toUpper().toStdString();
}

QByteArray bytes(const char* spaced_hex)
{
    return QByteArray::fromHex(QByteArray(spaced_hex));
}

dlms::Value time_cell(int year, int month, int day, int hour, int minute, int second)
{
    return dlms::Value::octet_string(dlms::DateTime::make(year, month, day, hour, minute, second).to_bytes());
}

dlms::Value time_cell_01_03_2024_12_00()
{
    return time_cell(2024, 3, 1, 12, 0, 0);
}

std::unique_ptr<dlms::ProfileGenericObject> make_profile(const char* table, const std::vector<Column>& columns,
                                                         const std::vector<std::vector<dlms::Value>>& rows,
                                                         uint32_t entries_in_use)
{
    dlms::Obis name;
    EXPECT_TRUE(dlms::Obis::parse(table, name)) << table;
    auto profile = std::make_unique<dlms::ProfileGenericObject>(name);
    std::vector<dlms::Value> capture;
    for (const Column& c : columns) {
        dlms::Obis obis;
        EXPECT_TRUE(dlms::Obis::parse(c.obis, obis)) << c.obis;
        capture.push_back(dlms::Value::structure(
            {dlms::Value::uint16(c.class_id), dlms::Value::octet_string(dlms::Bytes(obis.bytes.begin(), obis.bytes.end())),
             dlms::Value::int8(c.attribute), dlms::Value::uint16(0)}));
    }
    EXPECT_EQ(profile->set_attribute(3, dlms::Value::array(capture)), 0);
    std::vector<dlms::Value> buffer;
    for (const auto& row : rows)
        buffer.push_back(dlms::Value::structure(row));
    EXPECT_EQ(profile->set_attribute(2, dlms::Value::array(buffer)), 0);
    EXPECT_EQ(profile->set_attribute(7, dlms::Value::uint32(entries_in_use)), 0);
    return profile;
}

std::vector<Column> clock_and_registers(const std::vector<const char*>& register_obis)
{
    std::vector<Column> columns{{8, "0.0.1.0.0.255", 2}};
    for (const char* obis : register_obis)
        columns.push_back({3, obis, 2});
    return columns;
}

MeterExchangeScript read_script(uint8_t class_id, const std::string& obis, uint8_t index)
{
    MeterExchangeScript script;
    script.service_id = DLMS_COMMAND_GET;
    script.class_id = class_id;
    script.obis = obis;
    script.index = index;
    script.script_id = 7;
    return script;
}

DeviceDescription meter(const std::string& meter_id)
{
    DeviceDescription d;
    d.meter_id = meter_id;
    return d;
}

void WorkingDirTest::SetUp()
{
    ASSERT_TRUE(dir_.isValid());
    previous_ = QDir::currentPath();
    QDir::setCurrent(dir_.path());
    install_log_capture();
    clear_captured_logs();
}

void WorkingDirTest::TearDown()
{
    QDir::setCurrent(previous_);
}

QByteArray WorkingDirTest::read_file(const QString& name) const
{
    QFile file(dir_.filePath(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void expect_host_zone_utc()
{
    ASSERT_EQ(QDateTime(QDate(2024, 3, 1), QTime(12, 0)).offsetFromUtc(), 0)
        << "these byte vectors assume the host zone UTC: run through ctest, or with TZ=UTC";
}

ReadPosition position_at(uint32_t last_entry, uint32_t in_use, int64_t capacity, QDateTime time)
{
    ReadPosition p;
    p.last_entry = last_entry;
    p.entries_in_use = in_use;
    p.capacity = capacity;
    p.last_capture_time = std::move(time);
    return p;
}
