#pragma once
// The text form of "gray_list.xml": one "meter" element per gray-list entry.
#include "meter_records.h"

#include <QByteArray>
#include <QStringList>

#include <cstdint>
#include <unordered_map>

using GrayList = std::unordered_map<uint32_t, GrayListParameters>;

// Fills `list` (cleared first) from the file text; false when the text is not well-formed XML.
// A meter number that occurs twice keeps its first element. An entry the reader has to fill in
// (an attribute that is missing or unusable, read as 0 or a default) is kept; `problems`, when
// given, receives one line per such attribute and per repeated number. `converted` receives the
// numbers read as files have always been read: missing or not a number read as 0, a port above
// 65535 as its low 16 bits ("meter N (element I) member: ...").
[[nodiscard]] bool parse_gray_list_xml(const QByteArray& text, GrayList& list, QStringList* problems = nullptr,
                                       QStringList* converted = nullptr);
// The whole file text for `list`, entries in the map's iteration order.
QByteArray gray_list_to_xml(const GrayList& list);
