#pragma once
// Every meter's event logs as they stand, one entry a line, for a run that needs to know what the
// meters hold without reading them over the air (where its own faults would get in the way):
//   METER LOG YYYY-MM-DDTHH:MM:SS CELL...
// the capture time in the meter's wall clock, then the entry's other cells.
#include <QString>

#include <memory>
#include <vector>

namespace sim {

class MeterModel;

// Fills each meter's logs up to its clock first, as a request would. Written whole or not at
// all (a temporary file renamed); false with `error` set when it cannot be written.
[[nodiscard]] bool write_event_logs(const std::vector<std::unique_ptr<MeterModel>>& meters, const QString& path,
                                    QString& error);

}  // namespace sim
