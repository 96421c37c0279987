#include "device_connector.h"

#include "debug_lines.h"
#include "hdlc_frame_collector.h"

#include <QDebug>

DeviceConnector::DeviceConnector(QObject* parent) : QObject(parent), collector_(std::make_unique<HdlcFrameCollector>())
{
}

DeviceConnector::~DeviceConnector() = default;

void DeviceConnector::take_received_bytes(const QByteArray& bytes, const QString& received_prefix)
{
    collector_->append(bytes);
    QByteArray frame;
    // The receiver may close this connector from inside the signal; closing empties the collector,
    // which ends the loop.
    while (true) {
        const FrameCollector::Next next = collector_->take(frame);
        if (next == FrameCollector::Next::NeedMore)
            return;
        if (next == FrameCollector::Next::Refused) {
            emit error_occured(QStringLiteral("Frame refused: ") + collector_->refusal());
            return;
        }
        qCDebug(debug_lines).noquote() << received_prefix + received_dump_.text(frame);
        emit data_from_device_recieved(frame);
    }
}
