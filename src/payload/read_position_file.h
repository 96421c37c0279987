#pragma once
// The text form of the read positions file of earlier versions, read once by the import: one table of one meter per line,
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


// `problems` receives one text per skipped line ("line 3: ...").
ReadPositions parse_read_positions(const QByteArray& content, std::vector<std::string>* problems);
