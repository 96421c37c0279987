#include "common_functions.h"
#include "uspd_helper.h"

namespace {
dlms::Value changed(dlms::Value v, uint8_t type)
{
    if (v.change_type(static_cast<dlms::DataType>(type)) != 0)
        return {};
    return v;
}
} // namespace

dlms::Value USPD_Helper::QVariant_to_DLMSVariant(const QVariant& value, uint8_t type)
{
    if (value.isNull() || !value.isValid())
        return {};
    switch (type) {
    case 3:
        return dlms::Value::boolean(value.toBool());
    case 5:
    case 15:
    case 16:
    case 20:
        return changed(dlms::Value::int32(static_cast<int32_t>(value.toInt())), type);
    case 6:
    case 17:
    case 18:
    case 21:
        return changed(dlms::Value::uint32(static_cast<uint32_t>(value.toUInt())), type);
    case 9: {
        const QByteArray raw = value.toByteArray();
        return dlms::Value::octet_string(dlms::Bytes(raw.begin(), raw.end()));
    }
    case 10:
    case 12:
        return changed(dlms::Value::visible_string(value.toByteArray().toStdString()), type);
    case 23:
    case 24:
        return changed(dlms::Value::float64(value.toDouble()), type);
    case 25: {
        const QByteArray raw = get_byte_array_from_date_time(value.toDateTime(), false);
        return dlms::Value::octet_string(dlms::Bytes(raw.begin(), raw.end()));
    }
    default:
        return {};
    }
}
