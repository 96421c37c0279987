#pragma once
// Group "read_positions" of settings.ini: whether the rows delivered per meter table are
// remembered across polls and restarts, the file they are kept in, and how many rows one poll
// reads at most when catching up.
#include <QString>

#include <cstdint>

struct ReadPositionSettings {
    bool enabled = true;
    QString file = QStringLiteral("read_positions.dat");
    uint32_t max_rows_per_poll = 48;

    // Missing keys keep their defaults; unusable values are logged and replaced by the default.
    static ReadPositionSettings read(const QString& ini_path = QStringLiteral("settings.ini"));
    // Rows chosen per poll as the tables stand, nothing remembered.
    static ReadPositionSettings disabled();
};
