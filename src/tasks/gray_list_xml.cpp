#include "gray_list_xml.h"

#include "serial_parameters.h"
#include "xml_nesting.h"

#include <QDomDocument>
#include <QXmlStreamWriter>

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
    // Streamed, not built as a document first: at tens of thousands of meters a document tree
    // costs more than everything else a gray-list command does.
    QByteArray text;
    text.reserve(static_cast<int>(list.size()) * 96 + 64);
    QXmlStreamWriter xml(&text);
    xml.setAutoFormatting(true);
    xml.setAutoFormattingIndent(1);
    xml.writeDTD(QStringLiteral("<!DOCTYPE ") + kRootName + QLatin1Char('>'));
    xml.writeStartElement(kRootName);
    for (const auto& entry : list) {
        const GrayListParameters& meter = entry.second;
        xml.writeEmptyElement(kMeter);
        xml.writeAttribute(kMeterId, QString::number(meter.meter_id));
        xml.writeAttribute(kPassword, QString::fromStdString(meter.password));
        xml.writeAttribute(kMeterAddress, QString::number(meter.meter_address));
        xml.writeAttribute(kIp, QString::fromStdString(meter.ip));
        xml.writeAttribute(kPort, QString::number(meter.port));
        if (meter.serial) {
            xml.writeAttribute(kChannel, kRs485);
            xml.writeAttribute(kBaud, QString::number(meter.baud));
            xml.writeAttribute(kParity, QString::fromStdString(meter.parity));
            xml.writeAttribute(kStopBits, QString::number(meter.stop_bits));
        }
    }
    xml.writeEndElement();
    xml.writeEndDocument();
    // The writer puts a line break ahead of the declaration too; the file starts with it.
    if (text.startsWith('\n'))
        text.remove(0, 1);
    return text;
}
