#include "gray_list_xml.h"

#include "serial_parameters.h"
#include "xml_nesting.h"

#include <QDomDocument>

namespace {
const QString kRootName = QStringLiteral("gray_list_meters");
const QString kMeter = QStringLiteral("meter");
const QString kMeterId = QStringLiteral("meter_id");
const QString kPassword = QStringLiteral("password");
const QString kMeterAddress = QStringLiteral("meter_address");
const QString kIp = QStringLiteral("ip");
const QString kPort = QStringLiteral("port");
const QString kChannel = QStringLiteral("channel");
const QString kBaud = QStringLiteral("baud");
const QString kParity = QStringLiteral("parity");
const QString kStopBits = QStringLiteral("stop_bits");
const QString kRs485 = QStringLiteral("rs485");

// Missing or not an unsigned decimal reads as 0.
uint32_t read_u32(const QDomElement& e, const QString& name)
{
    bool ok = false;
    const uint value = e.attribute(name).toUInt(&ok);
    return ok ? value : 0;
}

GrayListParameters read_meter(const QDomElement& e)
{
    GrayListParameters meter;
    meter.meter_id = read_u32(e, kMeterId);
    meter.password = e.attribute(kPassword).toStdString();
    meter.meter_address = read_u32(e, kMeterAddress);
    meter.ip = e.attribute(kIp).toStdString();
    meter.port = static_cast<uint16_t>(read_u32(e, kPort) & 0xFFFFu);
    set_serial_fields(meter, e.attribute(kChannel).toStdString(), e.attribute(kBaud).toStdString(),
                      e.attribute(kParity).toStdString(), e.attribute(kStopBits).toStdString());
    return meter;
}
} // namespace

bool parse_gray_list_xml(const QByteArray& text, GrayList& list)
{
    list.clear();
    QDomDocument doc;
    if (!xml_nesting_is_safe(text) || !doc.setContent(text))
        return false;
    for (QDomNode node = doc.documentElement().firstChild(); !node.isNull(); node = node.nextSibling()) {
        const QDomElement e = node.toElement();
        if (e.isNull() || e.tagName() != kMeter)
            continue;
        const GrayListParameters meter = read_meter(e);
        list.emplace(meter.meter_id, meter);
    }
    return true;
}

QByteArray gray_list_to_xml(const GrayList& list)
{
    QDomDocument doc(kRootName);
    QDomElement root = doc.createElement(kRootName);
    doc.appendChild(root);
    for (const auto& entry : list) {
        const GrayListParameters& meter = entry.second;
        QDomElement e = doc.createElement(kMeter);
        e.setAttribute(kMeterId, meter.meter_id);
        e.setAttribute(kPassword, QString::fromStdString(meter.password));
        e.setAttribute(kMeterAddress, meter.meter_address);
        e.setAttribute(kIp, QString::fromStdString(meter.ip));
        e.setAttribute(kPort, uint(meter.port));
        if (meter.serial) {
            e.setAttribute(kChannel, kRs485);
            e.setAttribute(kBaud, meter.baud);
            e.setAttribute(kParity, QString::fromStdString(meter.parity));
            e.setAttribute(kStopBits, uint(meter.stop_bits));
        }
        root.appendChild(e);
    }
    return doc.toByteArray(1);
}
