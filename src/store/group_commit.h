#pragma once
// Groups the changes of the service database into one transaction per interval. A meter answer's
// batch nests inside the open transaction, so its uplinks and read position still commit together;
// what changes is how often the flash is written: once per interval instead of once per answer,
// and an uplink the broker confirms within the interval is stored and deleted in the same
// transaction, so its pages hardly reach the disk. A crash takes back at most one interval, whole:
// rows are then read from the meters again (sent twice, never lost).
#include "service_db.h"

#include <QObject>
#include <QTimer>

#include <optional>

class GroupCommit : public QObject {
    Q_OBJECT
public:
    GroupCommit(ServiceDb& db, int interval_ms, QObject* parent = nullptr);
    ~GroupCommit() override;

    // Commits what is open now.
    void commit();

private:
    void open();

    ServiceDb& db_;
    QTimer timer_;
    std::optional<ServiceDb::Batch> batch_;
};
