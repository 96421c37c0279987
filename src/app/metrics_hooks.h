#pragma once
// Feeds the service's metrics from the signals of its components, and refreshes the gauges that
// are read rather than signalled (gray list size, outbox backlog) every few seconds.
#include <QObject>
#include <QTimer>

class ClockGuard;
class GrayMeterListSettings;
class InboundConnections;
class ResultTaskHandler;
class SPODESController;
class UplinkOutbox;
class Varnok5Sender;

class MetricsHooks : public QObject {
    Q_OBJECT
public:
    MetricsHooks(const GrayMeterListSettings& gray_list, const UplinkOutbox* outbox, QObject* parent = nullptr);
    void watch(SPODESController& spodes, ResultTaskHandler& results, Varnok5Sender& sender);
    void watch_clock_guard(ClockGuard& guard);
    void watch_inbound(InboundConnections& inbound);
    void refresh_gauges();

private:
    const GrayMeterListSettings& gray_list_;
    const UplinkOutbox* outbox_;
    QTimer timer_;
};
