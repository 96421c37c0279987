#include "common_functions.h"

const std::unordered_map<DLMS_COMMAND, QString> umap_cmd_service_id = {
    {DLMS_COMMAND_GET, QStringLiteral("get")},
    {DLMS_COMMAND_SET, QStringLiteral("set")},
    {DLMS_COMMAND_METHOD, QStringLiteral("method")},
};

QString service_id_to_string(DLMS_COMMAND cmd)
{
    const auto it = umap_cmd_service_id.find(cmd);
    return it == umap_cmd_service_id.end() ? QString() : it->second;
}

DLMS_COMMAND string_service_id_to_cmd(const QString& text)
{
    for (const auto& [code, name] : umap_cmd_service_id) {
        if (name == text)
            return code;
    }
    return 0;
}

QByteArray get_byte_array_from_date_time(const QDateTime& dt, bool with_seconds)
{
    if (!dt.isValid())
        return {};
    const QDate date = dt.date();
    const QTime time = dt.time();
    QByteArray out;
    out.reserve(12);
    out.append(static_cast<char>((date.year() >> 8) & 0xFF));
    out.append(static_cast<char>(date.year() & 0xFF));
    out.append(static_cast<char>(date.month()));
    out.append(static_cast<char>(date.day()));
    out.append(static_cast<char>(0xFF)); // day of week not specified
    out.append(static_cast<char>(time.hour()));
    out.append(static_cast<char>(time.minute()));
    out.append(static_cast<char>(with_seconds ? time.second() : 0));
    out.append(static_cast<char>(0xFF)); // hundredths not specified
    out.append(static_cast<char>(0x80)); // deviation not specified
    out.append(static_cast<char>(0x00));
    out.append(static_cast<char>(0x00)); // clock status
    return out;
}
