#pragma once
// Group "outbox" of settings.ini: whether uplinks go through the durable outbox, its caps, and the
// file of an older version that is imported once.
#include <QString>

#include <cstddef>
#include <cstdint>

struct OutboxSettings {
    bool enabled = true;
    size_t max_messages = 100000;
    int64_t max_bytes = 256LL * 1024 * 1024;
    // The outbox file of earlier versions, imported into the database once at start.
    QString file = QStringLiteral("uplink_outbox.dat");

    // Missing keys keep their defaults; unusable values are logged and replaced by the default.
    static OutboxSettings read(const QString& ini_path = QStringLiteral("settings.ini"));
};
