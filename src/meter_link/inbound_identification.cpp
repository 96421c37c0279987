#include "inbound_identification.h"

#include "dlms/cosem_data.h"
#include "dlms/error.h"
#include "dlms/object_collection.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <easylogging++.h>

namespace {

constexpr uint8_t kPublicClient = 16;
constexpr uint16_t kManagementDevice = 1;
// The all-station address in four-byte form: the caller's own address is not known yet.
constexpr uint16_t kAllStation = 0x3FFF;
// An identification exchanges a few short frames; more than this unanswered is not a meter.
constexpr std::size_t kMaxBuffered = 4096;

QString text_of(const dlms::Value& value)
{
    if (value.is_text() || value.type() == dlms::DataType::OctetString)
        return QString::fromLatin1(reinterpret_cast<const char*>(value.bytes().data()),
                                   static_cast<int>(value.bytes().size()));
    if (value.is_integer())
        return QString::number(value.as_uint64());
    return QString();
}

std::unique_ptr<dlms::ClientSession> public_session(dlms::Framing framing)
{
    dlms::SessionSettings s;
    s.client_address = kPublicClient;
    s.server_logical = kManagementDevice;
    s.server_physical = kAllStation;
    s.server_address_size = 4;
    s.authentication = dlms::Authentication::None;
    s.framing = framing;
    // A meter may answer the all-station SNRM from its own address: it is then asked on that one.
    s.learn_server_address = true;
    return std::make_unique<dlms::ClientSession>(std::move(s));
}

const char* framing_name(dlms::Framing framing)
{
    return framing == dlms::Framing::Wrapper ? "wrapper" : "HDLC";
}

}  // namespace

InboundIdentification::InboundIdentification(QTcpSocket* socket, dlms::Framing framing, int first_answer_ms,
                                             QObject* parent)
    : QObject(parent), socket_(socket), framing_(framing), first_answer_(new QTimer(this)),
      session_(public_session(framing))
{
    first_answer_->setSingleShot(true);
    first_answer_->setInterval(first_answer_ms);
    connect(first_answer_, &QTimer::timeout, this, [this] {
        if (awaiting_first_answer())
            (void)try_other_framing("no answer");
    });
}

InboundIdentification::~InboundIdentification()
{
    if (socket_)
        socket_->disconnect(this);
}

void InboundIdentification::start()
{
    if (!socket_) {
        fail(QStringLiteral("connection gone"));
        return;
    }
    connect(socket_, &QTcpSocket::readyRead, this, &InboundIdentification::on_ready_read);
    begin();
}

void InboundIdentification::begin()
{
    first_answer_->start();
    if (session_->needs_link_setup()) {
        step_ = Step::Link;
        send({session_->snrm_request()});
        return;
    }
    request_association();
}

bool InboundIdentification::awaiting_first_answer() const
{
    return step_ == (framing_ == dlms::Framing::Hdlc ? Step::Link : Step::Association);
}

bool InboundIdentification::try_other_framing(const char* why)
{
    if (other_framing_tried_ || !socket_)
        return false;
    other_framing_tried_ = true;
    const dlms::Framing other = framing_ == dlms::Framing::Hdlc ? dlms::Framing::Wrapper : dlms::Framing::Hdlc;
    CLOG(INFO, "default") << QStringLiteral("Inbound connection from %1:%2: %3 in %4, trying %5")
                                 .arg(socket_->peerAddress().toString())
                                 .arg(socket_->peerPort())
                                 .arg(QLatin1String(why), QLatin1String(framing_name(framing_)),
                                      QLatin1String(framing_name(other)))
                                 .toStdString();
    framing_ = other;
    session_ = public_session(other);
    reply_.clear();
    buffer_.clear();
    begin();
    return true;
}

void InboundIdentification::request_association()
{
    step_ = Step::Association;
    dlms::Frames frames;
    if (session_->aarq_request(frames) != dlms::Ok) {
        fail(QStringLiteral("no AARQ"));
        return;
    }
    send(frames);
}

void InboundIdentification::send(const dlms::Frames& frames)
{
    if (!socket_)
        return;
    for (const dlms::Bytes& f : frames)
        socket_->write(reinterpret_cast<const char*>(f.data()), static_cast<qint64>(f.size()));
}

void InboundIdentification::on_ready_read()
{
    if (!socket_ || step_ == Step::Done)
        return;
    const QByteArray bytes = socket_->readAll();
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    if (buffer_.size() > kMaxBuffered) {
        if (!(awaiting_first_answer() && try_other_framing("no frame")))
            fail(QStringLiteral("no answer a meter would give"));
        return;
    }
    const int rc = session_->receive(buffer_, reply_);
    if (rc == dlms::Incomplete)
        return;
    if (rc != dlms::Ok && awaiting_first_answer() && try_other_framing("no frame"))
        return;
    if (awaiting_first_answer())
        first_answer_->stop();
    if (step_ == Step::Release) {
        // UA or DM: the public link is down either way.
        finish(serial_number_, device_name_);
        return;
    }
    if (rc != dlms::Ok && step_ != Step::SerialNumber && step_ != Step::DeviceName) {
        fail(QStringLiteral("public association failed (%1)").arg(rc));
        return;
    }
    if (rc != dlms::Ok) {
        // The serial number may be hidden from the public client; the device name is asked next.
        if (step_ == Step::SerialNumber)
            request_identity("0.0.42.0.0.255", Step::DeviceName);
        else
            fail(QStringLiteral("neither serial number nor logical device name readable (%1)").arg(rc));
        return;
    }
    on_answer();
}

void InboundIdentification::on_answer()
{
    switch (step_) {
    case Step::Link: {
        if (session_->parse_ua(reply_) != dlms::Ok) {
            fail(QStringLiteral("no UA"));
            return;
        }
        reply_.clear();
        request_association();
        return;
    }
    case Step::Association:
        if (session_->parse_aare(reply_) != dlms::Ok || session_->hls_required()) {
            fail(QStringLiteral("public association refused"));
            return;
        }
        reply_.clear();
        request_identity("0.0.96.1.0.255", Step::SerialNumber);
        return;
    case Step::SerialNumber:
    case Step::DeviceName: {
        const QString value = reply_.has_value() ? text_of(reply_.value()) : QString();
        if (value.isEmpty() && step_ == Step::SerialNumber) {
            request_identity("0.0.42.0.0.255", Step::DeviceName);
            return;
        }
        if (value.isEmpty()) {
            fail(QStringLiteral("empty identification"));
            return;
        }
        (step_ == Step::SerialNumber ? serial_number_ : device_name_) = value;
        // The meter's own session starts again from SNRM: the public link is closed first, and
        // its answer taken here, so that it cannot be mistaken for the answer to that SNRM.
        const dlms::Bytes disc = session_->disconnect_request();
        if (disc.empty()) {
            finish(serial_number_, device_name_);
            return;
        }
        reply_.clear();
        buffer_.clear();
        step_ = Step::Release;
        send({disc});
        return;
    }
    case Step::Release:
    case Step::Done:
        return;
    }
}

void InboundIdentification::request_identity(const char* obis, Step step)
{
    reply_.clear();
    buffer_.clear();
    step_ = step;
    object_ = dlms::create_object(dlms::cosem_class::Data, obis);
    dlms::Frames frames;
    if (!object_ || session_->get_request(*object_, 2, frames) != dlms::Ok) {
        fail(QStringLiteral("no GET"));
        return;
    }
    send(frames);
}

void InboundIdentification::finish(const QString& serial_number, const QString& device_name)
{
    step_ = Step::Done;
    if (socket_)
        socket_->disconnect(this);
    emit identified(serial_number, device_name);
}

void InboundIdentification::fail(const QString& reason)
{
    if (step_ == Step::Done)
        return;
    step_ = Step::Done;
    if (socket_)
        socket_->disconnect(this);
    emit failed(reason);
}
