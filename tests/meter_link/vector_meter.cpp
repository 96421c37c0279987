#include "vector_meter.h"

#include "dlms/server_acse.h"
#include "dlms/server_xdlms.h"
#include "dlms/xdlms.h"

namespace {

constexpr uint32_t kConformance = 0x001E1D;  // block transfer with get, get, set, selective access, action
constexpr uint16_t kMaxPdu = 512;

}  // namespace

VectorMeter::VectorMeter(uint16_t physical_address) : physical_(physical_address)
{
    QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
        QTcpSocket* next = server_.nextPendingConnection();
        if (peer_ != nullptr)
            peer_->deleteLater();
        peer_ = next;
        rx_.clear();
        link_ = std::make_unique<dlms::ServerLink>(dlms::HdlcAddress::server(1, physical_),
                                                   dlms::HdlcParameters{128, 128, 1, 1});
        QObject::connect(peer_, &QTcpSocket::readyRead, this, [this] { on_bytes(); });
    });
}

bool VectorMeter::listen()
{
    return server_.listen(QHostAddress::LocalHost, 0);
}

void VectorMeter::on_bytes()
{
    const QByteArray data = peer_->readAll();
    rx_.insert(rx_.end(), data.begin(), data.end());
    while (true) {
        dlms::HdlcFrame frame;
        std::size_t consumed = 0;
        const dlms::ParseStatus st = dlms::parse_frame(rx_, 0, frame, consumed);
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(consumed));
        if (st == dlms::ParseStatus::NeedMore)
            return;
        if (st == dlms::ParseStatus::Discard)
            continue;
        std::vector<dlms::Bytes> out;
        dlms::Bytes apdu;
        if (link_->handle_frame(frame, out, apdu) == dlms::ServerEvent::Apdu) {
            const dlms::Bytes reply = answer_apdu(apdu);
            if (!reply.empty())
                link_->send_apdu(reply, out);
        }
        for (const dlms::Bytes& f : out)
            peer_->write(reinterpret_cast<const char*>(f.data()), static_cast<qint64>(f.size()));
    }
}

dlms::Bytes VectorMeter::answer_apdu(const dlms::Bytes& apdu)
{
    if (!apdu.empty() && apdu[0] == dlms::apdu::Aarq) {
        dlms::AareParameters p;
        p.initiate.conformance = kConformance;
        p.initiate.max_pdu = kMaxPdu;
        return dlms::build_aare(p);
    }
    const auto it = answers_.find(apdu);
    if (it != answers_.end())
        return it->second;
    ++unknown_;
    return dlms::build_exception_response(1, 2);
}
