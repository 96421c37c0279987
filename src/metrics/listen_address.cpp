#include "listen_address.h"

#include <arpa/inet.h>

namespace metrics {

std::string ListenAddress::civet_form() const
{
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<ListenAddress> parse_listen_address(const std::string& text)
{
    ListenAddress out;
    std::string port_text;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        out.host = text.substr(1, close - 1);
        out.ipv6 = true;
        port_text = text.substr(close + 2);
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos)
            return std::nullopt;
        out.host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    unsigned char buffer[16];
    if (inet_pton(out.ipv6 ? AF_INET6 : AF_INET, out.host.c_str(), buffer) != 1)
        return std::nullopt;
    if (port_text.empty() || port_text.size() > 5)
        return std::nullopt;
    unsigned long port = 0;
    for (const char c : port_text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port == 0 || port > 65535)
        return std::nullopt;
    out.port = static_cast<std::uint16_t>(port);
    return out;
}

} // namespace metrics
