#include "sim_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSerialPort>
#include <QTcpSocket>
#include <chrono>

#include "dlms/error.h"

namespace sim_test {

void spin_once()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
}

long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

dlms::Bytes bytes_of(const char* text)
{
    return dlms::Bytes(text, text + std::char_traits<char>::length(text));
}

dlms::SessionSettings SimClient::settings(uint16_t physical, dlms::Authentication auth, const char* password)
{
    dlms::SessionSettings s;
    s.client_address = auth == dlms::Authentication::High ? 48 : auth == dlms::Authentication::Low ? 32 : 16;
    s.server_logical = 1;
    s.server_physical = physical;
    s.authentication = auth;
    s.password = bytes_of(password);
    return s;
}

SimClient::SimClient(const dlms::SessionSettings& settings, int timeout_ms) : session_(settings), timeout_ms_(timeout_ms) {}

SimClient::~SimClient() = default;

bool SimClient::connect_tcp(uint16_t port)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QStringLiteral("127.0.0.1"), port);
    QTcpSocket* s = socket.get();
    device_ = std::move(socket);
    return spin_until([s] { return s->state() == QAbstractSocket::ConnectedState; }, timeout_ms_);
}

bool SimClient::open_serial(const QString& device)
{
    auto port = std::make_unique<QSerialPort>(device);
    port->setBaudRate(9600);
    if (!port->open(QIODevice::ReadWrite))
        return false;
    device_ = std::move(port);
    return true;
}

bool SimClient::connected() const
{
    auto* s = qobject_cast<QTcpSocket*>(device_.get());
    return s != nullptr ? s->state() == QAbstractSocket::ConnectedState : device_ && device_->isOpen();
}

void SimClient::send(const dlms::Bytes& bytes)
{
    device_->write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
}

int SimClient::wait_reply()
{
    const long long deadline = now_ms() + timeout_ms_;
    while (true) {
        const int rc = session_.receive(rx_, reply_);
        if (rc != dlms::Incomplete)
            return rc;
        if (now_ms() > deadline)
            return kTimedOut;
        if (!connected() && device_->bytesAvailable() == 0)
            return kConnectionLost;
        spin_once();
        const QByteArray data = device_->readAll();
        rx_.insert(rx_.end(), data.begin(), data.end());
    }
}

int SimClient::exchange(const dlms::Frames& frames)
{
    reply_.clear();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        send(frames[i]);
        const int rc = wait_reply();
        if (rc != dlms::Ok)
            return rc;
        if (i + 1 < frames.size()) {
            if (reply_.frame_kind() != dlms::FrameKind::RR)
                return dlms::UnexpectedReply;
            reply_.clear();
        }
    }
    while (reply_.is_more_data()) {
        dlms::Bytes next;
        int rc = session_.next_request(reply_, next);
        if (rc != dlms::Ok)
            return rc;
        send(next);
        rc = wait_reply();
        if (rc != dlms::Ok)
            return rc;
    }
    return dlms::Ok;
}

int SimClient::snrm()
{
    const int rc = exchange({session_.snrm_request()});
    return rc != dlms::Ok ? rc : session_.parse_ua(reply_);
}

int SimClient::associate()
{
    dlms::Frames frames;
    int rc = session_.aarq_request(frames);
    if (rc == dlms::Ok)
        rc = exchange(frames);
    if (rc == dlms::Ok)
        rc = session_.parse_aare(reply_);
    if (rc != dlms::Ok || !session_.hls_required())
        return rc;
    rc = session_.hls_pass3_request(frames);
    if (rc == dlms::Ok)
        rc = exchange(frames);
    return rc == dlms::Ok ? session_.parse_hls_pass4(reply_) : rc;
}

int SimClient::open(uint16_t port)
{
    if (!connect_tcp(port))
        return kConnectionLost;
    const int rc = snrm();
    return rc == dlms::Ok ? associate() : rc;
}

int SimClient::get(dlms::CosemObject& obj, int attribute)
{
    dlms::Frames frames;
    int rc = session_.get_request(obj, attribute, frames);
    if (rc == dlms::Ok)
        rc = exchange(frames);
    return rc == dlms::Ok ? session_.update_object(obj, attribute, reply_) : rc;
}

int SimClient::get(dlms::CosemObject& obj, int attribute, const dlms::EntrySelector& sel)
{
    dlms::Frames frames;
    int rc = session_.get_request(obj, attribute, sel, frames);
    if (rc == dlms::Ok)
        rc = exchange(frames);
    return rc == dlms::Ok ? session_.update_object(obj, attribute, reply_) : rc;
}

int SimClient::get(dlms::CosemObject& obj, int attribute, const dlms::RangeSelector& sel)
{
    dlms::Frames frames;
    int rc = session_.get_request(obj, attribute, sel, frames);
    if (rc == dlms::Ok)
        rc = exchange(frames);
    return rc == dlms::Ok ? session_.update_object(obj, attribute, reply_) : rc;
}

int SimClient::set(const dlms::CosemObject& obj, int attribute, const dlms::Value& value)
{
    dlms::Frames frames;
    const int rc = session_.set_request(obj, attribute, value, frames);
    return rc == dlms::Ok ? exchange(frames) : rc;
}

int SimClient::action(const dlms::CosemObject& obj, int method, const dlms::Value* parameter)
{
    dlms::Frames frames;
    const int rc = session_.action_request(obj, method, parameter, frames);
    return rc == dlms::Ok ? exchange(frames) : rc;
}

int SimClient::disconnect()
{
    return exchange({session_.disconnect_request()});
}

dlms::Bytes SimClient::read_raw(int quiet_ms)
{
    // Waits for the first bytes as long as for any answer, then until the line stays quiet.
    auto take = [this] {
        const QByteArray data = device_->readAll();
        rx_.insert(rx_.end(), data.begin(), data.end());
        return !data.isEmpty();
    };
    spin_until([&] { return take() || !rx_.empty(); }, timeout_ms_);
    long long quiet_until = now_ms() + quiet_ms;
    while (now_ms() < quiet_until) {
        spin_once();
        if (take())
            quiet_until = now_ms() + quiet_ms;
    }
    dlms::Bytes out;
    out.swap(rx_);
    return out;
}

bool SimClient::wait_closed(int ms)
{
    return spin_until([this] { return !connected(); }, ms);
}

}  // namespace sim_test
