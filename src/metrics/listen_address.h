#pragma once
// "127.0.0.1:9464" or "[::1]:9464": a numeric address and a port, nothing else.
#include <cstdint>
#include <optional>
#include <string>

namespace metrics {

struct ListenAddress {
    std::string host; // without brackets
    std::uint16_t port = 0;
    bool ipv6 = false;
    std::string civet_form() const; // the form the embedded HTTP server takes
};

std::optional<ListenAddress> parse_listen_address(const std::string& text);

} // namespace metrics
