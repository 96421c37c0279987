#pragma once
// Group "outbox" of settings.ini: whether uplinks go through the durable outbox, its file and bound.
#include <QString>

#include <cstddef>

struct OutboxSettings {
    bool enabled = true;
    size_t max_messages = 100000;
    QString file = QStringLiteral("uplink_outbox.dat");

    // Missing keys keep their defaults; unusable values are logged and replaced by the default.
    static OutboxSettings read(const QString& ini_path = QStringLiteral("settings.ini"));
};
