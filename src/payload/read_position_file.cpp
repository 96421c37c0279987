#include "read_position_file.h"

#include <QList>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <limits>

namespace {
constexpr int kMaxLine = 256;
constexpr std::size_t kMaxMeterDigits = 10;
constexpr std::size_t kTimeLength = 19; // yyyy-MM-ddTHH:mm:ss

bool parse_u32(std::string_view text, uint32_t& out)
{
    if (text.empty() || text.size() > 10)
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > std::numeric_limits<uint32_t>::max())
        return false;
    out = static_cast<uint32_t>(value);
    return true;
}

// Exactly `n` decimal digits from `at` on.
bool parse_digits(std::string_view text, std::size_t at, std::size_t n, int& out)
{
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// Field by field, not through QDateTime::fromString: that reads the time in the host's zone,
// where a time the meter wrote in a summer-time gap does not exist, and looks the zone up for
// every line, which made loading a big fleet's file take seconds.
bool parse_time(std::string_view text, QDateTime& out)
{
    if (text == "-") {
        out = QDateTime();
        return true;
    }
    if (text.size() != kTimeLength || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':'
        || text[16] != ':')
        return false;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!parse_digits(text, 0, 4, year) || !parse_digits(text, 5, 2, month) || !parse_digits(text, 8, 2, day)
        || !parse_digits(text, 11, 2, hour) || !parse_digits(text, 14, 2, minute)
        || !parse_digits(text, 17, 2, second))
        return false;
    const QDate date(year, month, day);
    const QTime time(hour, minute, second);
    if (!date.isValid() || !time.isValid())
        return false;
    out = QDateTime(date, time, Qt::UTC);
    return out.isValid();
}

bool parse_line(const QByteArray& line, ReadPositionKey& key, ReadPosition& position, std::string& why)
{
    if (line.size() > kMaxLine) {
        why = "too long";
        return false;
    }
    const QList<QByteArray> fields = line.split(' ');
    if (fields.size() != 6) {
        why = "expected 6 fields separated by single spaces";
        return false;
    }
    const std::string meter = fields[0].toStdString();
    const std::string table = fields[1].toStdString();
    if (!storable_read_position_key(meter, table)) {
        why = "not a meter number and table OBIS";
        return false;
    }
    ReadPosition p;
    uint32_t capacity = 0;
    const std::string capacity_text = fields[4].toStdString();
    if (!parse_u32(fields[2].toStdString(), p.last_entry) || !parse_u32(fields[3].toStdString(), p.entries_in_use)
        || !(capacity_text == "-" || parse_u32(capacity_text, capacity))
        || !parse_time(fields[5].toStdString(), p.last_capture_time)) {
        why = "unusable number or time";
        return false;
    }
    p.capacity = capacity_text == "-" ? -1 : static_cast<int64_t>(capacity);
    key = ReadPositionKey(meter, table);
    position = p;
    return true;
}
} // namespace

bool storable_read_position_key(std::string_view meter, std::string_view table)
{
    if (meter.empty() || meter.size() > kMaxMeterDigits)
        return false;
    for (const char c : meter)
        if (c < '0' || c > '9')
            return false;
    int groups = 0;
    std::size_t start = 0;
    while (start <= table.size()) {
        const std::size_t dot = table.find('.', start);
        const std::string_view group =
            table.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        uint32_t value = 0;
        if (group.size() > 3 || !parse_u32(group, value) || value > 255)
            return false;
        ++groups;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return groups == 6;
}

ReadPositions parse_read_positions(const QByteArray& content, std::vector<std::string>* problems)
{
    ReadPositions positions;
    int number = 0;
    for (const QByteArray& raw : content.split('\n')) {
        ++number;
        const QByteArray line = raw.endsWith('\r') ? raw.left(raw.size() - 1) : raw;
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        ReadPositionKey key;
        ReadPosition position;
        std::string why;
        if (!parse_line(line, key, position, why)) {
            if (problems)
                problems->push_back("line " + std::to_string(number) + ": " + why);
            continue;
        }
        if (!positions.emplace(key, position).second && problems)
            problems->push_back("line " + std::to_string(number) + ": repeats an earlier meter and table");
    }
    return positions;
}
