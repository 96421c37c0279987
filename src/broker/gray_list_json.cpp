#include "gray_list_json.h"

#include "meter_security_text.h"
#include "serial_parameters.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QRegularExpression>

#include <cmath>
#include <map>

namespace {
const QString kMemberModemId = QStringLiteral("modem_id");
const QString kMemberPassword = QStringLiteral("password");
const QString kMemberMeterAddress = QStringLiteral("meter_address");
const QString kMemberIp = QStringLiteral("ip");
const QString kMemberPort = QStringLiteral("port");
const QString kMemberChannel = QStringLiteral("channel");
const QString kMemberBaud = QStringLiteral("baud");
const QString kMemberParity = QStringLiteral("parity");
const QString kMemberStopBits = QStringLiteral("stop_bits");
const QString kMemberRs485 = QStringLiteral("rs485");
const QString kMemberTcp = QStringLiteral("tcp");
const QString kMemberAuth = QStringLiteral("auth");
const QString kMemberSecurity = QStringLiteral("security");
constexpr GrayListKey kKeys[] = {GrayListKey::BlockCipher, GrayListKey::Authentication, GrayListKey::Master};
const QString kMemberWrapper = QStringLiteral("wrapper");
const QString kMemberServerWport = QStringLiteral("server_wport");
const QString kMemberInbound = QStringLiteral("inbound");
const QString kMemberFraming = QStringLiteral("framing");
const QString kMemberHdlc = QStringLiteral("hdlc");

// The lower HDLC address the meter link can put on the wire: 14 bits, 0 being "no station".
constexpr double kMaxHdlcAddress = 0x3FFF;
constexpr double kMaxMeterNumber = 4294967295.0;

bool is_known_member(const QString& key)
{
    static const QSet<QString> known{kMemberModemId,  kMemberPassword, kMemberMeterAddress, kMemberIp,
                                     kMemberPort,     kMemberChannel,  kMemberBaud,         kMemberParity,
                                     kMemberStopBits, kMemberAuth,     kMemberSecurity,     kMemberServerWport,
                                     kMemberFraming};
    if (known.contains(key))
        return true;
    for (GrayListKey k : kKeys)
        if (key == QLatin1String(key_name(k)))
            return true;
    return false;
}

QString kind_of(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Bool: return QStringLiteral("a boolean");
    case QJsonValue::Double: return QStringLiteral("a number");
    case QJsonValue::String: return QStringLiteral("a string");
    case QJsonValue::Array: return QStringLiteral("an array");
    case QJsonValue::Object: return QStringLiteral("an object");
    default: return QStringLiteral("nothing");
    }
}

// Text from the sender, shortened so that a reply or log line stays readable whatever was sent.
QString quoted(const QString& text)
{
    constexpr int kShown = 64;
    return QLatin1Char('"') + (text.size() > kShown ? text.left(kShown) + QStringLiteral("...") : text)
        + QLatin1Char('"');
}

QString number_text(double number)
{
    return QString::number(number, 'g', 17);
}

// A whole JSON number from `min` to `max`, never a string, fraction or out-of-range value.
std::optional<uint32_t> whole_number(const QJsonValue& value, double min, double max, QString& why)
{
    if (!value.isDouble()) {
        why = kind_of(value) + QStringLiteral(", not a whole number");
        return std::nullopt;
    }
    const double number = value.toDouble();
    if (std::trunc(number) != number) {
        why = number_text(number) + QStringLiteral(" is not a whole number");
        return std::nullopt;
    }
    if (number < min || number > max) {
        why = number_text(number) + QStringLiteral(" is out of range ") + number_text(min) + QStringLiteral("..")
            + number_text(max);
        return std::nullopt;
    }
    return static_cast<uint32_t>(number);
}

// Collects the members of one entry; the first bad member of each kind is reported once.
class EntryReader {
public:
    EntryReader(const QJsonObject& object, int index, QStringList& errors)
        : object_(object), errors_(errors), errors_before_(errors.size())
    {
        where_ = QStringLiteral("entry ") + QString::number(index);
        const QJsonValue id = object.value(kMemberModemId);
        if (id.isDouble())
            where_ += QStringLiteral(" (modem_id ") + number_text(id.toDouble()) + QLatin1Char(')');
        else if (id.isString())
            where_ += QStringLiteral(" (modem_id ") + quoted(id.toString()) + QLatin1Char(')');
    }

    bool ok() const { return errors_.size() == errors_before_; }
    const QString& where() const { return where_; }

    void refuse(const QString& member, const QString& why)
    {
        errors_.append(where_ + QLatin1Char(' ') + member + QStringLiteral(": ") + why);
    }

    std::optional<uint32_t> number(const QString& member, double min, double max, bool required)
    {
        if (!object_.contains(member)) {
            if (required)
                refuse(member, QStringLiteral("missing"));
            return std::nullopt;
        }
        QString why;
        const std::optional<uint32_t> value = whole_number(object_.value(member), min, max, why);
        if (!value)
            refuse(member, why);
        return value;
    }

    std::optional<QString> text(const QString& member, bool required)
    {
        if (!object_.contains(member)) {
            if (required)
                refuse(member, QStringLiteral("missing"));
            return std::nullopt;
        }
        const QJsonValue value = object_.value(member);
        if (!value.isString()) {
            refuse(member, kind_of(value) + QStringLiteral(", not text"));
            return std::nullopt;
        }
        return value.toString();
    }

private:
    const QJsonObject& object_;
    QStringList& errors_;
    const int errors_before_;
    QString where_;
};

void read_serial_members(EntryReader& reader, GrayListParameters& meter)
{
    if (const auto baud = reader.number(kMemberBaud, 1, 4294967295.0, false)) {
        if (usable_baud(*baud))
            meter.baud = *baud;
        else
            reader.refuse(kMemberBaud, QString::number(*baud) + QStringLiteral(" is not one of 1200, 2400, 4800, 9600, "
                                                                         "19200, 38400, 57600, 115200"));
    }
    if (const auto parity = reader.text(kMemberParity, false)) {
        if (usable_parity(parity->toStdString()))
            meter.parity = parity->toStdString();
        else
            reader.refuse(kMemberParity, quoted(*parity) + QStringLiteral(" is not none, even or odd"));
    }
    if (const auto stop_bits = reader.number(kMemberStopBits, 1, 2, false))
        meter.stop_bits = static_cast<uint8_t>(*stop_bits);
}

// A refused key is named with the reason, never with the value sent.
void read_security_members(EntryReader& reader, GrayListParameters& meter)
{
    if (const auto auth = reader.text(kMemberAuth, false)) {
        if (!auth_from_text(auth->toStdString(), meter.auth))
            reader.refuse(kMemberAuth, quoted(*auth) + QStringLiteral(" is not low, high or high_gmac"));
    }
    if (const auto security = reader.text(kMemberSecurity, false)) {
        if (!ciphering_from_text(security->toStdString(), meter.security))
            reader.refuse(kMemberSecurity, quoted(*security)
                                               + QStringLiteral(" is not none, authenticated, encrypted or "
                                                                "authenticated_encrypted"));
    }
    for (GrayListKey k : kKeys) {
        const QString name = QString::fromLatin1(key_name(k));
        if (const auto text = reader.text(name, false)) {
            std::string reason;
            if (!key_from_text(text->toStdString(), key_of(meter, k), reason))
                reader.refuse(name, QString::fromStdString(reason));
        }
    }
}

std::optional<GrayListParameters> gray_meter_from_json(const QJsonValue& value, int index, QStringList& errors,
                                                       QSet<QString>& unknown)
{
    if (!value.isObject()) {
        errors.append(QStringLiteral("entry ") + QString::number(index) + QStringLiteral(": ") + kind_of(value)
                      + QStringLiteral(", not an object"));
        return std::nullopt;
    }
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!is_known_member(it.key()))
            unknown.insert(it.key());
    }
    EntryReader reader(object, index, errors);
    GrayListParameters meter;
    if (const auto id = reader.number(kMemberModemId, 1, kMaxMeterNumber, true))
        meter.meter_id = *id;
    // HLS-GMAC authenticates with the keys: such a meter needs no password.
    const bool gmac = object.value(kMemberAuth) == QJsonValue(QStringLiteral("high_gmac"));
    if (const auto password = reader.text(kMemberPassword, !gmac))
        meter.password = password->toStdString();
    if (const auto address = reader.number(kMemberMeterAddress, 0, kMaxHdlcAddress, false))
        meter.meter_address = *address;
    if (const auto channel = reader.text(kMemberChannel, false)) {
        if (*channel == kMemberRs485)
            meter.serial = true;
        else if (*channel == kMemberWrapper)
            meter.wrapper = true;
        else if (*channel == kMemberInbound)
            meter.inbound = true;
        else if (*channel != kMemberTcp)
            reader.refuse(kMemberChannel, quoted(*channel) + QStringLiteral(" is not tcp, wrapper, inbound or rs485"));
    }
    if (const auto framing = reader.text(kMemberFraming, false)) {
        if (!meter.inbound)
            reader.refuse(kMemberFraming, QStringLiteral("only for channel \"inbound\""));
        else if (*framing == kMemberWrapper)
            meter.wrapper = true;
        else if (*framing != kMemberHdlc)
            reader.refuse(kMemberFraming, quoted(*framing) + QStringLiteral(" is not hdlc or wrapper"));
    }
    // wPort 0 is no logical device; the wrapper numbers its ports in 16 bits.
    if (const auto wport = reader.number(kMemberServerWport, 1, 65535, false)) {
        if (meter.wrapper)
            meter.server_wport = static_cast<uint16_t>(*wport);
        else
            reader.refuse(kMemberServerWport, QStringLiteral("only for channel \"wrapper\""));
    }
    // A serial meter is reached through the port of settings.ini, and one that calls in through
    // [inbound] listen: their address and port may be left out.
    const bool reached_by_us = !meter.serial && !meter.inbound;
    if (const auto ip = reader.text(kMemberIp, reached_by_us)) {
        if (usable_host(*ip) || (!reached_by_us && ip->isEmpty()))
            meter.ip = ip->toStdString();
        else
            reader.refuse(kMemberIp, quoted(*ip) + QStringLiteral(" is no IP address or host name"));
    }
    if (const auto port = reader.number(kMemberPort, reached_by_us ? 1 : 0, 65535, reached_by_us))
        meter.port = static_cast<uint16_t>(*port);
    read_serial_members(reader, meter);
    read_security_members(reader, meter);
    if (!reader.ok())
        return std::nullopt;
    return meter;
}
} // namespace

bool usable_host(const QString& host)
{
    if (host.isEmpty() || host.size() > 253)
        return false;
    QHostAddress address;
    if (address.setAddress(host))
        return true;
    // RFC 1123 names; one whose last label is all digits would be a mistyped IPv4 address.
    static const QRegularExpression name(
        QStringLiteral("^(?=.{1,253}$)([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}"
                       "[A-Za-z0-9])?)*\\.?$"));
    static const QRegularExpression numeric_last_label(QStringLiteral("(^|\\.)[0-9]+\\.?$"));
    return name.match(host).hasMatch() && !numeric_last_label.match(host).hasMatch();
}

std::optional<std::vector<GrayListParameters>> gray_meters_from_json(const QJsonArray& entries, QStringList& errors,
                                                                     QSet<QString>& unknown)
{
    std::vector<GrayListParameters> meters;
    meters.reserve(static_cast<size_t>(entries.size()));
    std::map<uint32_t, int> first_entry_of;
    const int errors_before = errors.size();
    for (int i = 0; i < entries.size(); ++i) {
        std::optional<GrayListParameters> meter = gray_meter_from_json(entries.at(i), i, errors, unknown);
        if (!meter)
            continue;
        const auto [it, inserted] = first_entry_of.emplace(meter->meter_id, i);
        if (!inserted) {
            errors.append(QStringLiteral("entry ") + QString::number(i) + QStringLiteral(" (modem_id ")
                          + QString::number(meter->meter_id) + QStringLiteral("): the same meter as entry ")
                          + QString::number(it->second));
            continue;
        }
        meters.push_back(std::move(*meter));
    }
    if (errors.size() != errors_before)
        return std::nullopt;
    return meters;
}

std::optional<std::vector<uint32_t>> meter_numbers_from_json(const QJsonArray& ids, QStringList& errors)
{
    std::vector<uint32_t> numbers;
    numbers.reserve(static_cast<size_t>(ids.size()));
    const int errors_before = errors.size();
    for (int i = 0; i < ids.size(); ++i) {
        QString why;
        if (const auto number = whole_number(ids.at(i), 1, kMaxMeterNumber, why))
            numbers.push_back(*number);
        else
            errors.append(QStringLiteral("entry ") + QString::number(i) + QStringLiteral(": ") + why);
    }
    if (errors.size() != errors_before)
        return std::nullopt;
    return numbers;
}

QJsonObject gray_meter_to_json(const GrayListParameters& meter)
{
    QJsonObject json{{kMemberModemId, static_cast<double>(meter.meter_id)},
                     {kMemberPassword, QString::fromStdString(meter.password)},
                     {kMemberMeterAddress, static_cast<double>(meter.meter_address)},
                     {kMemberIp, QString::fromStdString(meter.ip)},
                     {kMemberPort, int(meter.port)}};
    if (meter.serial) {
        json.insert(kMemberChannel, kMemberRs485);
        json.insert(kMemberBaud, static_cast<double>(meter.baud));
        json.insert(kMemberParity, QString::fromStdString(meter.parity));
        json.insert(kMemberStopBits, int(meter.stop_bits));
    } else if (meter.inbound) {
        json.insert(kMemberChannel, kMemberInbound);
        json.insert(kMemberFraming, meter.wrapper ? kMemberWrapper : kMemberHdlc);
        if (meter.wrapper)
            json.insert(kMemberServerWport, int(meter.server_wport));
    } else if (meter.wrapper) {
        json.insert(kMemberChannel, kMemberWrapper);
        json.insert(kMemberServerWport, int(meter.server_wport));
    }
    // Plain meters' entries stay as they were; keys are said to be set or not, never shown.
    if (meter.auth != EncryptTypes::HighPassword)
        json.insert(kMemberAuth, QString::fromLatin1(auth_text(meter.auth)));
    if (meter.security != CipheringPolicy::None)
        json.insert(kMemberSecurity, QString::fromLatin1(ciphering_text(meter.security)));
    bool any_key = false;
    for (GrayListKey k : kKeys)
        any_key = any_key || key_of(meter, k).is_set();
    if (any_key || meter.auth == EncryptTypes::HighGmac || meter.security != CipheringPolicy::None) {
        for (GrayListKey k : kKeys)
            json.insert(QString::fromLatin1(key_name(k)) + QStringLiteral("_set"), key_of(meter, k).is_set());
    }
    return json;
}
