#pragma once
// A line on the event loop: bytes from a socket or serial port go through the router, answers go
// back in order, late ones (delay fault) holding back the ones behind them. A connection that
// stays silent longer than the inactivity time-out is closed, as a meter's modem would.
#include <QElapsedTimer>
#include <QIODevice>
#include <QObject>
#include <QTimer>
#include <deque>

#include "sim_router.h"

namespace sim {

class LineConnection : public QObject {
    Q_OBJECT
public:
    // Takes `device` as a child. `closable`: a TCP connection (closed on a drop fault and on
    // inactivity); a serial line forgets its sessions instead.
    // `wrapper`: the line carries wrapper frames. `all_station`: a call-in line, where the meter
    // answers the all-station address too.
    LineConnection(QIODevice* device, std::vector<MeterModel*> meters, uint8_t interface, int inactivity_ms,
                   bool closable, QObject* parent = nullptr, bool wrapper = false, bool all_station = false);

signals:
    void finished();  // the connection is closed; the object may be deleted

private slots:
    void on_ready_read();
    void flush();
    void on_inactive();

private:
    struct Pending {
        dlms::Bytes bytes;
        qint64 due_ms = 0;
        bool close = false;
    };
    void drop();

    QIODevice* device_;
    LineRouter router_;
    bool closable_;
    bool closing_ = false;
    std::deque<Pending> queue_;
    QTimer delay_timer_;
    QTimer idle_timer_;
    QElapsedTimer clock_;
};

}  // namespace sim
