#pragma once
// The text form of the read positions file: one table of one meter per line,
//   <meter number> <table OBIS> <last entry> <entries in use> <capacity or -> <capture time or ->
// with the capture time as yyyy-MM-ddTHH:mm:ss of the meter's own clock. The file comes from disk
// and is not trusted: a line that does not fit is skipped and reported, never guessed at.
#include "read_position.h"

#include <QByteArray>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using ReadPositionKey = std::pair<std::string, std::string>; // meter number, table OBIS
using ReadPositions = std::map<ReadPositionKey, ReadPosition>;

// Only keys of this shape are stored: a decimal meter number and an OBIS text of six numbers.
bool storable_read_position_key(std::string_view meter, std::string_view table);

// `problems` receives one text per skipped line ("line 3: ...").
ReadPositions parse_read_positions(const QByteArray& content, std::vector<std::string>* problems);
QByteArray serialize_read_positions(const ReadPositions& positions);
