#pragma once
// A profile row as the texts of its cells, and the numbers the payloads take from those texts.
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace dlms {
class Value;
}

// The values rendered as text and joined with " | " (plus "\r\n"), then split at every "|" and
// trimmed: a value whose text holds "|" therefore becomes two cells. `row_text`, when given,
// receives the joined text without the line break.
QStringList row_cells(const std::vector<dlms::Value>& row, QString* row_text = nullptr);

// Unsigned decimal up to 4294967295; anything else (empty, signed, fractional, larger) gives 0.
uint32_t cell_u32(const QString& cell);
// Signed decimal, low 8 bits (-1 gives 0xFF); not a number gives 0.
uint8_t cell_signed_low8(const QString& cell);
// Unsigned decimal, low 16 bits; negative, fractional or not a number gives 0.
uint16_t cell_unsigned_low16(const QString& cell);
