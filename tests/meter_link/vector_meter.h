#pragma once
// A meter that answers from a recorded exchange: it accepts any association without
// authentication and answers each request APDU that it knows with the recorded answer APDU.
#include "dlms/server_link.h"

#include <QTcpServer>
#include <QTcpSocket>

#include <map>
#include <memory>

class VectorMeter : public QObject {
public:
    explicit VectorMeter(uint16_t physical_address);
    [[nodiscard]] bool listen();
    uint16_t port() const { return server_.serverPort(); }
    void answer(const dlms::Bytes& request, const dlms::Bytes& reply) { answers_[request] = reply; }
    int unknown_requests() const { return unknown_; }

private:
    void on_bytes();
    dlms::Bytes answer_apdu(const dlms::Bytes& apdu);

    uint16_t physical_;
    QTcpServer server_;
    QTcpSocket* peer_ = nullptr;
    std::unique_ptr<dlms::ServerLink> link_;
    dlms::Bytes rx_;
    std::map<dlms::Bytes, dlms::Bytes> answers_;
    int unknown_ = 0;
};
