#include "line_key.h"

#include <algorithm>
#include <cctype>

namespace {
std::string trimmed_lower(const std::string& text)
{
    const auto not_space = [](unsigned char c) { return !std::isspace(c); };
    const auto first = std::find_if(text.begin(), text.end(), not_space);
    const auto last = std::find_if(text.rbegin(), text.rend(), not_space).base();
    std::string out = first < last ? std::string(first, last) : std::string();
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}
} // namespace

std::string line_key_of(const DeviceDescription& meter)
{
    if (meter.channels.empty())
        return "meter:" + meter.meter_id;
    const Channel& channel = meter.channels.front();
    switch (static_cast<ConnectionTypeMeter>(channel.connection_type)) {
    case ConnectionTypeMeter::RS485:
        return "serial";
    case ConnectionTypeMeter::TCP_INBOUND:
        return "inbound:" + meter.meter_id;
    case ConnectionTypeMeter::TCP_HDLC:
    case ConnectionTypeMeter::TCP_WRAPPER: {
        const std::string endpoint = trimmed_lower(channel.parameters);
        // Without a usable endpoint the meter only ever fails; it shares nothing.
        if (endpoint.empty() || endpoint.find(':') == std::string::npos)
            return "meter:" + meter.meter_id;
        return "tcp:" + endpoint;
    }
    }
    return "meter:" + meter.meter_id;
}
