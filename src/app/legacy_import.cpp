#include "legacy_import.h"

#include "outbox_store.h"
#include "read_position_file.h"
#include "service_db.h"

#include <QFile>

#include <easylogging++.h>

namespace {
// A bigger positions file than any fleet writes is not one of ours.
constexpr qint64 kMaxPositionsFile = 64 * 1024 * 1024;

// Keeps the old file for reference; a name already taken by an earlier import gets a number.
void keep_as_imported(const QString& file)
{
    QString target = file + QStringLiteral(".imported");
    for (int n = 1; QFile::exists(target); ++n)
        target = file + QStringLiteral(".imported.%1").arg(n);
    if (!QFile::rename(file, target))
        CLOG(WARNING, "default") << "Import." << file.toStdString() << "imported but could not be renamed to"
                                 << target.toStdString() << "; it will be imported again at the next start";
}

bool import_outbox(ServiceDb& db, const QString& file, LegacyImportResult& result)
{
    OutboxStore store(file);
    std::deque<OutboxStore::Record> live;
    if (!store.open(live)) // damage past a torn tail is cut off and logged by the reader
        return false;
    ServiceDb::Batch batch(db);
    for (const OutboxStore::Record& r : live) {
        QByteArray key;
        QByteArray body;
        if (!store.read(r, key, body)) {
            ++result.skipped;
            CLOG(WARNING, "default") << "Import. Outbox record" << static_cast<unsigned long long>(r.seq) << "of"
                                     << file.toStdString() << "is damaged; skipped";
            continue;
        }
        if (db.outbox_add(key, body) == 0)
            return false;
        ++result.uplinks;
    }
    return true;
}

bool import_positions(ServiceDb& db, const QString& file, LegacyImportResult& result)
{
    QFile in(file);
    if (in.size() > kMaxPositionsFile || !in.open(QIODevice::ReadOnly)) {
        CLOG(WARNING, "default") << "Import. Cannot read" << file.toStdString() << "; left as it is";
        return false;
    }
    std::vector<std::string> problems;
    const ReadPositions positions = parse_read_positions(in.read(kMaxPositionsFile), &problems);
    for (const std::string& problem : problems)
        CLOG(WARNING, "default") << "Import. Skipped" << file.toStdString() << problem;
    result.skipped += static_cast<int>(problems.size());
    ServiceDb::Batch batch(db);
    for (const auto& [key, p] : positions) {
        StoredPosition s;
        s.meter = key.first;
        s.table = key.second;
        s.last_entry = p.last_entry;
        s.entries_in_use = p.entries_in_use;
        s.capacity = p.capacity;
        if (p.last_capture_time.isValid())
            s.capture_time = p.last_capture_time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toStdString();
        if (!db.position_put(s))
            return false;
        ++result.positions;
    }
    return true;
}
} // namespace

LegacyImportResult import_legacy_files(ServiceDb& db, const QString& outbox_file, const QString& positions_file)
{
    LegacyImportResult result;
    if (!outbox_file.isEmpty() && QFile::exists(outbox_file)) {
        if (import_outbox(db, outbox_file, result))
            keep_as_imported(outbox_file);
        CLOG(INFO, "default") << "Import." << result.uplinks << "undelivered uplinks taken from" << outbox_file.toStdString();
    }
    if (!positions_file.isEmpty() && QFile::exists(positions_file)) {
        if (import_positions(db, positions_file, result))
            keep_as_imported(positions_file);
        CLOG(INFO, "default") << "Import." << result.positions << "read positions taken from"
                              << positions_file.toStdString();
    }
    return result;
}
