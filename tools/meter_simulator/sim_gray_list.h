#pragma once
// Writes gray_list.xml in the service's format, so the service polls exactly these meters.
#include <QString>
#include <vector>

#include <cstdint>

namespace sim {

struct GrayListEntry {
    uint32_t meter_id = 0;
    QString password;
    uint32_t meter_address = 0;
    QString ip;
    uint16_t port = 0;
    // Ciphered meters: written only when set, so plain meters' lines stay as they were.
    QString auth{};      // "high_gmac"
    QString security{};  // "authenticated", "encrypted", "authenticated_encrypted"
    QString block_cipher_key{}, authentication_key{}, master_key{};  // 32 hex digits
    // Meters on the serial line: written with channel="rs485" and the line's settings.
    bool serial = false;
    int baud = 9600;
    QString parity = QStringLiteral("none");
    int stop_bits = 1;
    bool wrapper = false;  // written with channel="wrapper"
    bool inbound = false;  // the meter calls in: channel="inbound" (with framing="wrapper" for a wrapper meter)
};

// Created (or truncated) with read/write permission for the owner only: it holds passwords.
[[nodiscard]] bool write_gray_list(const QString& path, const std::vector<GrayListEntry>& entries, QString& error);

}  // namespace sim
