#pragma once
// Group "read_positions" of settings.ini: whether the rows delivered per meter table are
// remembered across polls and restarts, how many rows one poll reads at most when catching up, and
// the file of an older version that is imported once.
#include <QString>

#include <cstdint>
#include <memory>

class Backpressure;
class ServiceDb;

struct ReadPositionSettings {
    bool enabled = true;
    QString file = QStringLiteral("read_positions.dat");
    uint32_t max_rows_per_poll = 48;
    // A table's first read that comes late starts from the rows of its first due time, but from no
    // further back than this (hours before the read).
    int first_read_max_back_h = 48;
    int save_interval_s = 30; // read for old settings files only: positions are written as they change

    // Set by the service: the database shared with the outbox, and the gate that holds back reads
    // while the outbox is full (may be null). Without a database the positions open one of their
    // own at `file`.
    std::shared_ptr<ServiceDb> db;
    Backpressure* gate = nullptr;

    // Missing keys keep their defaults; unusable values are logged and replaced by the default.
    static ReadPositionSettings read(const QString& ini_path = QStringLiteral("settings.ini"));
    // Rows chosen per poll as the tables stand, nothing remembered.
    static ReadPositionSettings disabled();
};
