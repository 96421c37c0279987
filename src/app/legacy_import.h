#pragma once
// Once, at start: the outbox and read positions files of earlier versions go into the database
// (every undelivered uplink, every position), and each file is then kept renamed "<name>.imported".
// A damaged file gives what is sound in it; what was skipped is logged.
#include <QString>

class ServiceDb;

struct LegacyImportResult {
    int uplinks = 0;
    int positions = 0;
    int skipped = 0; // position lines and outbox records that could not be used
};

LegacyImportResult import_legacy_files(ServiceDb& db, const QString& outbox_file, const QString& positions_file);
