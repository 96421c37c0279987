#include "gray_list_xml.h"

#include "meter_security_text.h"
#include "serial_parameters.h"
#include "xml_nesting.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace {
std::string read_text(const QXmlStreamAttributes& e, const QString& name)
{
    return e.value(name).toString().toStdString();
}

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
const QString kAuth = QStringLiteral("auth");
const QString kSecurity = QStringLiteral("security");
constexpr GrayListKey kKeys[] = {GrayListKey::BlockCipher, GrayListKey::Authentication, GrayListKey::Master};
const QString kWrapper = QStringLiteral("wrapper");
const QString kServerWport = QStringLiteral("server_wport");
const QString kInbound = QStringLiteral("inbound");
const QString kFraming = QStringLiteral("framing");

// A value that is not understood leaves the default and is named (never a key's value).
void read_security(const QXmlStreamAttributes& e, GrayListParameters& meter, QStringList& problems)
{
    if (e.hasAttribute(kAuth) && !auth_from_text(read_text(e, kAuth), meter.auth))
        problems.append(kAuth + QStringLiteral(": \"") + e.value(kAuth).left(32).toString()
                        + QStringLiteral("\" is not low, high or high_gmac, read as high"));
    if (e.hasAttribute(kSecurity) && !ciphering_from_text(read_text(e, kSecurity), meter.security))
        problems.append(kSecurity + QStringLiteral(": \"") + e.value(kSecurity).left(32).toString()
                        + QStringLiteral("\" is not none, authenticated, encrypted or authenticated_encrypted, read as none"));
    for (GrayListKey k : kKeys) {
        const QString name = QString::fromLatin1(key_name(k));
        std::string reason;
        if (e.hasAttribute(name) && !key_from_text(read_text(e, name), key_of(meter, k), reason))
            problems.append(name + QStringLiteral(": ") + QString::fromStdString(reason) + QStringLiteral(", not set"));
    }
    const std::string missing = missing_keys(meter);
    if (!missing.empty())
        problems.append(QStringLiteral("security: ") + QString::fromStdString(missing)
                        + QStringLiteral(" missing, the meter cannot be read"));
}

// Missing or not an unsigned decimal reads as 0.
uint32_t read_u32(const QXmlStreamAttributes& e, const QString& name)
{
    bool ok = false;
    const uint value = e.value(name).toUInt(&ok);
    return ok ? value : 0;
}

// As read_u32; anything but a missing optional value is described in `problem`.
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


bool is_u32(const QXmlStreamAttributes& e, const QString& name)
{
    bool ok = false;
    e.value(name).toUInt(&ok);
    return ok;
}

// What read_meter() had to make up or drop for one entry, said in the words of the file.
void note_entry_problems(const QXmlStreamAttributes& e, const QString& where, QStringList& problems)
{
    const auto bad = [&](const QString& name, const QString& why) {
        problems << QStringLiteral("%1: %2=\"%3\" %4").arg(where, name, e.value(name).toString(), why);
    };
    if (!is_u32(e, kMeterId) || read_u32(e, kMeterId) == 0)
        bad(kMeterId, QStringLiteral("is not a meter number"));
    if (!is_u32(e, kMeterAddress))
        bad(kMeterAddress, QStringLiteral("is not an HDLC address"));
    // HLS-GMAC authenticates with the keys, not a password.
    if (e.value(kPassword).isEmpty() && e.value(kAuth) != QLatin1String("high_gmac"))
        problems << where + QStringLiteral(": no password");
    GrayListParameters scratch;
    QStringList security;
    read_security(e, scratch, security);
    for (const QString& problem : security)
        problems << where + QStringLiteral(": ") + problem;
    const QString channel = e.value(kChannel).toString();
    if (channel == kRs485) {
        uint32_t n = 0;
        const auto unusable = [&](const QString& name, bool usable) {
            if (e.hasAttribute(name) && !usable)
                bad(name, QStringLiteral("is not usable; the default is used"));
        };
        n = read_u32(e, kBaud);
        unusable(kBaud, is_u32(e, kBaud) && usable_baud(n));
        unusable(kParity, usable_parity(read_text(e, kParity)));
        n = read_u32(e, kStopBits);
        unusable(kStopBits, is_u32(e, kStopBits) && usable_stop_bits(n));
        return;
    }
    // A meter that calls in needs no address of its own.
    if (channel == kInbound)
        return;
    if (!channel.isEmpty() && channel != kWrapper)
        bad(kChannel, QStringLiteral("is not a known channel; the meter is reached over TCP"));
    if (e.value(kIp).trimmed().isEmpty())
        problems << where + QStringLiteral(": no ip address");
    const uint32_t port = read_u32(e, kPort);
    if (!is_u32(e, kPort) || port == 0 || port > 0xFFFFu)
        bad(kPort, QStringLiteral("is not a TCP port"));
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
    read_security(e, meter, problems);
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

bool parse_gray_list_xml(const QByteArray& text, GrayList& list, QStringList* problems, QStringList* converted)
{
    list.clear();
    if (!xml_nesting_is_safe(text)) {
        if (problems) {
            // The streaming reader does not recurse: safe to run to the error for its place.
            QXmlStreamReader probe(text);
            while (!probe.atEnd())
                probe.readNext();
            *problems << (probe.hasError() ? QStringLiteral("line %1: not well-formed XML (%2); the service polls no "
                                                            "meter")
                                                 .arg(probe.lineNumber())
                                                 .arg(probe.errorString())
                                           : QStringLiteral("elements nested deeper than %1; the service polls no meter")
                                                 .arg(kMaxXmlNesting));
        }
        return false;
    }
    // Where each number was first seen, for the problems only.
    std::unordered_map<uint32_t, qint64> first_line;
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
            const GrayListParameters meter = read_meter(xml.attributes(), element++, converted);
            const bool added = list.emplace(meter.meter_id, meter).second;
            if (problems) {
                const QString where = QStringLiteral("line %1").arg(xml.lineNumber());
                note_entry_problems(xml.attributes(), where, *problems);
                if (added)
                    first_line[meter.meter_id] = xml.lineNumber();
                else
                    *problems << QStringLiteral("%1: meter %2 is listed again (first on line %3); that first entry "
                                                "is used")
                                     .arg(where)
                                     .arg(meter.meter_id)
                                     .arg(first_line[meter.meter_id]);
            }
        }
    }
    if (xml.hasError()) {
        list.clear();
        if (converted)
            converted->clear();
        if (problems)
            *problems = QStringList{QStringLiteral("line %1: not well-formed XML (%2); the service polls no meter")
                                        .arg(xml.lineNumber())
                                        .arg(xml.errorString())};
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
        // Plain meters' lines stay exactly as they were.
        if (meter.auth != EncryptTypes::HighPassword)
            xml.writeAttribute(kAuth, QString::fromLatin1(auth_text(meter.auth)));
        if (meter.security != CipheringPolicy::None)
            xml.writeAttribute(kSecurity, QString::fromLatin1(ciphering_text(meter.security)));
        for (GrayListKey k : kKeys) {
            const dlms::SecretKey& key = key_of(meter, k);
            if (key.is_set())
                xml.writeAttribute(QString::fromLatin1(key_name(k)), QString::fromStdString(key.storage_hex()));
        }
    }
    xml.writeEndElement();
    xml.writeEndDocument();
    // The writer puts a line break ahead of the declaration too; the file starts with it.
    if (text.startsWith('\n'))
        text.remove(0, 1);
    return text;
}
