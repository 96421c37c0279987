#include "gray_list_xml.h"

#include "serial_parameters.h"
#include "xml_nesting.h"

#include <QXmlStreamReader>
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
const QString kWrapper = QStringLiteral("wrapper");
const QString kServerWport = QStringLiteral("server_wport");
const QString kInbound = QStringLiteral("inbound");
const QString kFraming = QStringLiteral("framing");

// Missing or not an unsigned decimal reads as 0; anything but a missing optional value is reported.
uint32_t read_u32(const QXmlStreamAttributes& e, const QString& name, bool optional, QString& problem)
{
    if (!e.hasAttribute(name)) {
        if (!optional)
            problem = name + QStringLiteral(": missing, read as 0");
        return 0;
    }
    bool ok = false;
    const uint value = e.value(name).toUInt(&ok);
    if (!ok)
        problem = name + QStringLiteral(": \"") + e.value(name).left(32).toString()
            + QStringLiteral("\" is not a number, read as 0");
    return ok ? value : 0;
}

std::string read_text(const QXmlStreamAttributes& e, const QString& name)
{
    return e.value(name).toString().toStdString();
}

GrayListParameters read_meter(const QXmlStreamAttributes& e, int element, QStringList* warnings)
{
    QStringList problems;
    const auto checked = [&](const QString& name, bool optional) {
        QString problem;
        const uint32_t value = read_u32(e, name, optional, problem);
        if (!problem.isEmpty())
            problems.append(problem);
        return value;
    };
    GrayListParameters meter;
    meter.meter_id = checked(kMeterId, false);
    meter.password = read_text(e, kPassword);
    meter.meter_address = checked(kMeterAddress, true);
    meter.ip = read_text(e, kIp);
    // A meter on the serial line, or one that calls in, needs no port.
    const uint32_t port = checked(kPort, e.value(kChannel) == kRs485 || e.value(kChannel) == kInbound);
    // Older files may hold a larger number; only its low 16 bits were ever used.
    meter.port = static_cast<uint16_t>(port & 0xFFFFu);
    if (port > 0xFFFFu)
        problems.append(kPort + QStringLiteral(": ") + QString::number(port) + QStringLiteral(" is no port, read as ")
                        + QString::number(meter.port));
    set_serial_fields(meter, read_text(e, kChannel), read_text(e, kBaud), read_text(e, kParity),
                      read_text(e, kStopBits));
    if (e.value(kChannel) == kInbound) {
        meter.inbound = true;
        meter.wrapper = e.value(kFraming) == kWrapper;
    }
    if (e.value(kChannel) == kWrapper || (meter.inbound && meter.wrapper)) {
        meter.wrapper = true;
        if (e.hasAttribute(kServerWport)) {
            const uint32_t wport = checked(kServerWport, true);
            if (wport >= 1 && wport <= 0xFFFFu)
                meter.server_wport = static_cast<uint16_t>(wport);
            else
                problems.append(kServerWport + QStringLiteral(": ") + e.value(kServerWport).left(32).toString()
                                + QStringLiteral(" is no wPort, read as 1"));
        }
    }
    if (warnings) {
        for (const QString& problem : problems)
            warnings->append(QStringLiteral("meter ") + QString::number(meter.meter_id) + QStringLiteral(" (element ")
                             + QString::number(element) + QStringLiteral(") ") + problem);
    }
    return meter;
}
} // namespace

bool parse_gray_list_xml(const QByteArray& text, GrayList& list, QStringList* warnings)
{
    list.clear();
    if (!xml_nesting_is_safe(text))
        return false;
    // Streamed: a document tree of tens of thousands of meters would be the process's peak memory.
    QXmlStreamReader xml(text);
    xml.setNamespaceProcessing(false);
    int depth = 0;
    int element = 0;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        if (token == QXmlStreamReader::EndElement) {
            --depth;
            continue;
        }
        if (token != QXmlStreamReader::StartElement)
            continue;
        // Only the root's own "meter" children count.
        if (++depth == 2 && xml.qualifiedName() == kMeter) {
            const GrayListParameters meter = read_meter(xml.attributes(), element++, warnings);
            list.emplace(meter.meter_id, meter);
        }
    }
    if (xml.hasError()) {
        list.clear();
        if (warnings)
            warnings->clear();
        return false;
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
        } else if (meter.inbound) {
            xml.writeAttribute(kChannel, kInbound);
            xml.writeAttribute(kFraming, meter.wrapper ? kWrapper : QStringLiteral("hdlc"));
            if (meter.wrapper)
                xml.writeAttribute(kServerWport, QString::number(meter.server_wport));
        } else if (meter.wrapper) {
            xml.writeAttribute(kChannel, kWrapper);
            xml.writeAttribute(kServerWport, QString::number(meter.server_wport));
        }
    }
    xml.writeEndElement();
    xml.writeEndDocument();
    // The writer puts a line break ahead of the declaration too; the file starts with it.
    if (text.startsWith('\n'))
        text.remove(0, 1);
    return text;
}
