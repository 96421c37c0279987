/*
 * Walks every meter, its event logs and their entries in that order, and writes each entry as a
 * line of text through a QSaveFile. The meters are brought up to date as they are reached, so the
 * call can change them.
 */
#include "sim_event_dump.h"

#include "sim_generator.h"
#include "sim_meter.h"
#include "sim_table.h"

#include <QSaveFile>

#include <cstdio>

namespace sim {

bool write_event_logs(const std::vector<std::unique_ptr<MeterModel>>& meters, const QString& path, QString& error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    std::string line;
    for (const std::unique_ptr<MeterModel>& meter : meters) {
        meter->catch_up();
        for (int log = 0; log < kEventLogs; ++log) {
            const ProfileTable* table = meter->table(event_log_name(log));
            // A meter without this log is skipped and does not fail the dump.
            if (table == nullptr)
                continue;
            // Entries are numbered from 1, so the last one is entries_in_use() itself.
            for (uint32_t n = 1; n <= table->entries_in_use(); ++n) {
                const TableRow& row = table->entry(n);
                const Civil c = to_civil(row.time);
                char head[64];
                std::snprintf(head, sizeof head, "%u %d %04d-%02d-%02dT%02d:%02d:%02d", meter->number(), log, c.year,
                              c.month, c.day, c.hour, c.minute, c.second);
                line = head;
                // The capture time is already in `head`, leaving one cell fewer than there are
                // columns. Adding 1 on the left avoids the unsigned wrap that column_count() - 1
                // would have at zero.
                for (std::size_t cell = 0; cell + 1 < table->column_count(); ++cell)
                    line += ' ' + std::to_string(row.cells[cell]);
                line += '\n';
                file.write(line.data(), static_cast<qint64>(line.size()));
            }
        }
    }
    // QSaveFile remembers a failed write, so the unchecked write() calls above are reported here.
    if (!file.commit()) {
        error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

}  // namespace sim
