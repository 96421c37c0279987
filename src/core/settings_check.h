#pragma once
// What is wrong with a settings.ini as the service would read it: a missing or unreadable file,
// text that is not INI, keys the service does not know, and values it would replace or cut. The
// values of other components' groups (outbox, read positions) are checked by their readers.
#include <QString>
#include <QStringList>

// One line per problem, without the file name; empty when the file is fine. `readable` (when
// given) says whether the file could be read as INI at all: the values mean nothing otherwise.
QStringList settings_file_problems(const QString& path, bool* readable = nullptr);
