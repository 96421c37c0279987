#include "dlms/obis.h"

namespace dlms {

std::string Obis::to_string() const
{
    std::string s;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0)
            s.push_back('.');
        s += std::to_string(bytes[i]);
    }
    return s;
}

bool Obis::parse(const std::string& text, Obis& out)
{
    Obis result;
    std::size_t group = 0;
    unsigned value = 0;
    std::size_t digits = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            if (digits == 0 || group >= 6)
                return false;
            result.bytes[group++] = static_cast<uint8_t>(value);
            value = 0;
            digits = 0;
            continue;
        }
        const char c = text[i];
        if (c < '0' || c > '9' || digits >= 3)
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255)
            return false;
        ++digits;
    }
    if (group != 6)
        return false;
    out = result;
    return true;
}

}  // namespace dlms
