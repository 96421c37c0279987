#pragma once
// Unix signals as Qt signals: SIGUSR1 asks for the counters, SIGUSR2 for the event logs,
// SIGINT/SIGTERM for an orderly exit.
#include <QObject>

class QSocketNotifier;

namespace sim {

class SignalWatcher : public QObject {
    Q_OBJECT
public:
    explicit SignalWatcher(QObject* parent = nullptr);
    ~SignalWatcher() override;
    bool ok() const { return notifier_ != nullptr; }

signals:
    void report_requested();
    void event_logs_requested();
    void quit_requested();

private slots:
    void on_signal();

private:
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace sim
