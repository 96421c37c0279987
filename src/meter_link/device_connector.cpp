#include "device_connector.h"

#include "debug_lines.h"

#include <QDebug>

void DeviceConnector::take_received_bytes(const QByteArray& bytes, const QString& received_prefix)
{
    collector_.append(bytes);
    QByteArray frame;
    // The receiver may close this connector from inside the signal; closing empties the collector,
    // which ends the loop.
    while (collector_.next(frame)) {
        qCDebug(debug_lines).noquote() << received_prefix + received_dump_.text(frame);
        emit data_from_device_recieved(frame);
    }
}
