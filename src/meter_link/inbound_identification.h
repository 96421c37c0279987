#pragma once
// Finds out which meter opened a connection, without taking the modem's word for it: the public
// association (client 16, no authentication) to the all-station address, then the serial number
// 0.0.96.1.0.255, or the logical device name 0.0.42.0.0.255 when the serial number cannot be read.
// Reports once, identified or failed; the owner bounds the time it may take. A caller that gives
// no answer to the first request within `first_answer_ms`, or one that does not parse in the
// framing asked for, is asked once more in the other framing (HDLC or wrapper).
#include "dlms/client_session.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

#include <QTcpSocket>
#include <QTimer>

class InboundIdentification : public QObject {
    Q_OBJECT
public:
    // Borrows `socket`; the caller keeps it and decides what happens to it afterwards.
    InboundIdentification(QTcpSocket* socket, dlms::Framing framing, int first_answer_ms, QObject* parent = nullptr);
    ~InboundIdentification() override;

    void start();
    QTcpSocket* socket() const { return socket_; }

signals:
    // `serial_number` or `device_name` (one may be empty) as the meter gave them.
    void identified(const QString& serial_number, const QString& device_name);
    void failed(const QString& reason);

private:
    enum class Step { Link, Association, SerialNumber, DeviceName, Release, Done };

    void on_ready_read();
    void on_answer();
    void send(const dlms::Frames& frames);
    void request_association();
    void request_identity(const char* obis, Step step);
    void finish(const QString& serial_number, const QString& device_name);
    void fail(const QString& reason);
    void begin();
    bool awaiting_first_answer() const;
    // False when the other framing was tried already.
    bool try_other_framing(const char* why);

    QPointer<QTcpSocket> socket_;
    dlms::Framing framing_;
    bool other_framing_tried_ = false;
    QTimer* first_answer_ = nullptr;
    std::unique_ptr<dlms::ClientSession> session_;
    std::unique_ptr<dlms::CosemObject> object_;
    dlms::Reply reply_;
    dlms::Bytes buffer_;
    Step step_ = Step::Link;
    QString serial_number_;
    QString device_name_;
};
