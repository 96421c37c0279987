#include "varnok5_cells.h"

#include "dlms/value.h"

#include <limits>

namespace {
// Decimal digits with an optional leading sign; false for anything else or beyond 64 bits.
bool parse_decimal(const QString& text, bool allow_minus, bool& negative, uint64_t& magnitude)
{
    int pos = 0;
    negative = false;
    if (pos < text.size() && (text[pos] == QLatin1Char('-') || text[pos] == QLatin1Char('+'))) {
        negative = text[pos] == QLatin1Char('-');
        if (negative && !allow_minus)
            return false;
        ++pos;
    }
    if (pos == text.size())
        return false;
    uint64_t value = 0;
    for (; pos < text.size(); ++pos) {
        const ushort c = text[pos].unicode();
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = c - '0';
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    magnitude = value;
    return true;
}
} // namespace

QStringList row_cells(const std::vector<dlms::Value>& row, QString* row_text)
{
    QString joined;
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i != 0)
            joined += QLatin1String(" | ");
        joined += QString::fromStdString(row[i].to_string());
    }
    if (row_text)
        *row_text = joined;
    joined += QLatin1String("\r\n");
    QStringList cells = joined.split(QLatin1Char('|'), Qt::KeepEmptyParts);
    for (QString& cell : cells)
        cell = cell.trimmed();
    return cells;
}

uint32_t cell_u32(const QString& cell)
{
    bool negative = false;
    uint64_t value = 0;
    if (!parse_decimal(cell, false, negative, value) || value > std::numeric_limits<uint32_t>::max())
        return 0;
    return static_cast<uint32_t>(value);
}

uint8_t cell_signed_low8(const QString& cell)
{
    bool negative = false;
    uint64_t magnitude = 0;
    if (!parse_decimal(cell, true, negative, magnitude))
        return 0;
    const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                    : uint64_t(std::numeric_limits<int64_t>::max());
    if (magnitude > limit)
        return 0;
    // Two's complement: the low bits of -n are those of 0 - n.
    const uint64_t bits = negative ? uint64_t(0) - magnitude : magnitude;
    return static_cast<uint8_t>(bits & 0xFF);
}

uint16_t cell_unsigned_low16(const QString& cell)
{
    bool negative = false;
    uint64_t value = 0;
    if (!parse_decimal(cell, false, negative, value))
        return 0;
    return static_cast<uint16_t>(value & 0xFFFF);
}
