#include "sim_line.h"

#include <QAbstractSocket>

#include "sim_log.h"

namespace sim {

LineConnection::LineConnection(QIODevice* device, std::vector<MeterModel*> meters, uint8_t interface,
                               int inactivity_ms, bool closable, QObject* parent, bool wrapper, bool all_station)
    : QObject(parent), device_(device), router_(std::move(meters), interface, wrapper, all_station),
      closable_(closable)
{
    device_->setParent(this);
    clock_.start();
    delay_timer_.setSingleShot(true);
    idle_timer_.setSingleShot(true);
    idle_timer_.setInterval(inactivity_ms);
    connect(&delay_timer_, &QTimer::timeout, this, &LineConnection::flush);
    connect(&idle_timer_, &QTimer::timeout, this, &LineConnection::on_inactive);
    connect(device_, &QIODevice::readyRead, this, &LineConnection::on_ready_read);
    if (auto* socket = qobject_cast<QAbstractSocket*>(device_)) {
        connect(socket, &QAbstractSocket::disconnected, this, &LineConnection::finished);
        // A peer that resets the connection gives an error and no disconnected in some states.
        connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError) {
            if (socket->state() == QAbstractSocket::UnconnectedState)
                emit finished();
        });
    }
    idle_timer_.start();
}

void LineConnection::on_ready_read()
{
    const QByteArray data = device_->readAll();
    if (closing_ || data.isEmpty())
        return;
    idle_timer_.start();
    std::vector<Emission> out;
    router_.feed(reinterpret_cast<const uint8_t*>(data.constData()), static_cast<std::size_t>(data.size()), out);
    const qint64 now = clock_.elapsed();
    for (Emission& e : out) {
        // Answers keep their order: one held back delays those behind it.
        const qint64 due = std::max(now + e.delay_ms, queue_.empty() ? qint64(0) : queue_.back().due_ms);
        queue_.push_back(Pending{std::move(e.bytes), due, e.close});
        if (e.close)
            break;
    }
    flush();
}

void LineConnection::flush()
{
    const qint64 now = clock_.elapsed();
    while (!queue_.empty() && queue_.front().due_ms <= now) {
        Pending p = std::move(queue_.front());
        queue_.pop_front();
        if (p.close) {
            drop();
            return;
        }
        device_->write(reinterpret_cast<const char*>(p.bytes.data()), static_cast<qint64>(p.bytes.size()));
    }
    if (!queue_.empty())
        delay_timer_.start(static_cast<int>(queue_.front().due_ms - now));
}

void LineConnection::drop()
{
    queue_.clear();
    delay_timer_.stop();
    if (!closable_) {
        router_.reset();  // a serial line cannot hang up: it just forgets the exchange
        return;
    }
    closing_ = true;
    idle_timer_.stop();
    if (auto* socket = qobject_cast<QAbstractSocket*>(device_))
        socket->abort();
    else
        device_->close();
    emit finished();
}

void LineConnection::on_inactive()
{
    if (log::enabled(log::Normal))
        log::line("connection silent for " + std::to_string(idle_timer_.interval() / 1000) + " s: closed");
    if (closable_) {
        drop();
    } else {
        router_.reset();
        idle_timer_.start();
    }
}

}  // namespace sim
