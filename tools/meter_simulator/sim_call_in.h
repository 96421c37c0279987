#pragma once
// A meter whose modem connects to the concentrator instead of waiting to be called: one
// connection at a time, dialled again a second after it closes or fails, with the meter's
// faults as on a listening port. The concentrator does not know the meter's HDLC address yet,
// so the meter also answers the all-station address on this connection.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

namespace sim {

class LineConnection;
class MeterModel;

class CallInLine : public QObject {
    Q_OBJECT
public:
    CallInLine(MeterModel& meter, QString host, uint16_t port, int inactivity_ms, QObject* parent = nullptr);
    void start() { dial(); }
    uint64_t calls() const { return calls_; }

private:
    void dial();
    void redial();

    MeterModel& meter_;
    QString host_;
    uint16_t port_;
    int inactivity_ms_;
    QTimer redial_timer_;
    QPointer<LineConnection> line_;
    uint64_t calls_ = 0;
};

// "HOST:PORT" (the port after the last colon); false for anything else.
[[nodiscard]] bool parse_call_in(const QString& text, QString& host, uint16_t& port);

}  // namespace sim
