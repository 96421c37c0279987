#pragma once
// Whole-file replacement that survives a crash or power cut half way through.
#include <QByteArray>
#include <QFileDevice>
#include <QString>

#include <optional>

// Writes `content` to a temporary file beside `file_name`, flushes it to disk and renames it over
// `file_name`; on any failure the old file stays as it was and `error_text` says why.
// `permissions`, when given, are those of the new file; otherwise an existing file keeps its own.
[[nodiscard]] bool write_file_atomically(const QString& file_name, const QByteArray& content,
                                         std::optional<QFileDevice::Permissions> permissions,
                                         QString* error_text);
