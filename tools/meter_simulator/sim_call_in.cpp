#include "sim_call_in.h"

#include <QTcpSocket>

#include "sim_line.h"
#include "sim_log.h"
#include "sim_meter.h"

namespace sim {

namespace {
constexpr int kRedialMs = 1000;
constexpr uint8_t kCallInInterface = 3;
}  // namespace

bool parse_call_in(const QString& text, QString& host, uint16_t& port)
{
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    bool ok = false;
    const uint value = text.mid(colon + 1).toUInt(&ok);
    if (!ok || value == 0 || value > 65535)
        return false;
    host = text.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    port = static_cast<uint16_t>(value);
    return true;
}

CallInLine::CallInLine(MeterModel& meter, QString host, uint16_t port, int inactivity_ms, QObject* parent)
    : QObject(parent), meter_(meter), host_(std::move(host)), port_(port), inactivity_ms_(inactivity_ms)
{
    redial_timer_.setSingleShot(true);
    redial_timer_.setInterval(kRedialMs);
    connect(&redial_timer_, &QTimer::timeout, this, &CallInLine::dial);
}

void CallInLine::dial()
{
    auto* socket = new QTcpSocket(this);
    connect(socket, &QTcpSocket::connected, this, [this, socket] {
        ++calls_;
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        log::info(meter_.number(), "called in to " + host_.toStdString() + ":" + std::to_string(port_));
        socket->disconnect(this);
        line_ = new LineConnection(socket, {&meter_}, kCallInInterface, inactivity_ms_, true, this,
                                   meter_.settings().wrapper, true);
        connect(line_, &LineConnection::finished, this, [this] {
            if (line_)
                line_->deleteLater();
            log::info(meter_.number(), "call closed");
            redial();
        });
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError) {
        // Only a failed dial lands here: a connected socket belongs to its line.
        socket->disconnect(this);
        socket->deleteLater();
        redial();
    });
    socket->connectToHost(host_, port_);
}

void CallInLine::redial()
{
    if (!redial_timer_.isActive())
        redial_timer_.start();
}

}  // namespace sim
