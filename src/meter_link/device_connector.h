#pragma once
// Byte transport between the DLMS controller and one meter: opens the line, writes request frames,
// hands up every complete frame and reports transport failures. One connector per attempt. How
// the stream is cut into frames (HDLC unless told otherwise) is the collector's business.
#include "frame_collector.h"
#include "frame_dump.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

class DeviceConnector : public QObject {
    Q_OBJECT
public:
    explicit DeviceConnector(QObject* parent = nullptr);
    ~DeviceConnector() override;

    // Before connect_to_device: frames other than HDLC.
    void use_framing(std::unique_ptr<FrameCollector> collector) { collector_ = std::move(collector); }
    void set_apdu_limit(std::size_t limit) { collector_->set_apdu_limit(limit); }

    virtual void connect_to_device() = 0;
    virtual void disconnect_from_device() = 0;
    virtual void send_data(const QByteArray& data) = 0;
    virtual bool is_connected() const = 0;

signals:
    void connector_connected();
    void connector_disconnected();
    void data_from_device_recieved(const QByteArray& data);
    void error_occured(const QString& error);

protected:
    // Feeds received bytes to the frame collector and emits every complete frame, each after the
    // debug line `received_prefix` + its hex dump. A stream the collector refuses is reported as
    // error_occured; the receiver closes the connection.
    void take_received_bytes(const QByteArray& bytes, const QString& received_prefix);
    QString dump_sent(const QByteArray& frame) { return sent_dump_.text(frame); }
    void clear_receive_buffer() { collector_->clear(); }
    int buffered_bytes() const { return collector_->buffered(); }

private:
    std::unique_ptr<FrameCollector> collector_;
    FrameDump sent_dump_;
    FrameDump received_dump_;
};
