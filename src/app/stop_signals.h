#pragma once
// SIGTERM (systemctl stop) and SIGINT (Ctrl-C) end the event loop instead of the process, so that
// the components are destroyed in order: the read positions and the uplink outbox write what they
// hold, the broker link closes its channel and the single-instance keys are released.
#include <QObject>

class QSocketNotifier;

class StopSignals : public QObject {
    Q_OBJECT
public:
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;
    bool installed() const { return notifier_ != nullptr; }

private:
    void on_signal();

    QSocketNotifier* notifier_ = nullptr;
};
