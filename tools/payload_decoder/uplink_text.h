#pragma once
// The decoder's input: a JSON uplink message as the service sends it, or a bare hex payload.
#include "dlms/bytes.h"

#include <cstdint>
#include <optional>
#include <string>

struct UplinkInput {
    bool from_json = false;
    dlms::Bytes payload;
    std::optional<int64_t> modem_id;
    std::optional<int64_t> bs_tz;
    std::optional<int64_t> time_detected;
    std::string protocol;
};

// Limits that keep a hostile input small: no real uplink comes near them.
constexpr std::size_t kMaxInputChars = 64 * 1024;
constexpr std::size_t kMaxPayloadBytes = 4096;

// Text starting with "{" is read as JSON (its "payload" must be hex), anything else as hex digits
// with optional white space. False with a reason in `error` when the text is neither.
[[nodiscard]] bool read_uplink_or_hex(const std::string& text, UplinkInput& out, std::string& error);
// The whole readable form: uplink fields, then the decoded payload (or why it cannot be decoded).
// Returns whether the payload decoded.
bool describe_uplink(const UplinkInput& input, std::string& text);
