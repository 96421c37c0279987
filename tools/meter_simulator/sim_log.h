#pragma once
// The simulator's log: one line per event of a meter ("meter 12345678: ..."), hex dumps of the
// wire at the most verbose level. Lines go to easylogging++'s "default" logger, dumps to qDebug.
#include <cstdint>
#include <string>

#include "dlms/bytes.h"

namespace sim {
namespace log {

enum Level { Quiet = 0, Normal = 1, Wire = 2 };

void set_level(int level);
int level();
inline bool enabled(int at) { return level() >= at; }

void info(uint32_t meter, const std::string& text);     // at Normal
void warning(uint32_t meter, const std::string& text);  // at Normal
void wire(uint32_t meter, const char* direction, const dlms::Bytes& bytes);  // at Wire
void line(const std::string& text);                      // always
void warning_line(const std::string& text);              // always

}  // namespace log
}  // namespace sim
