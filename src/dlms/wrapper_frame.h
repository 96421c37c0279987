#pragma once
// The TCP wrapper of IEC 62056-47: every APDU goes behind an 8-byte header (version 0x0001,
// source wPort, destination wPort, APDU length; big-endian). There are no flags and no check sum,
// so a broken header cannot be resynchronised on: the framer refuses it and the owner closes the
// connection.
#include "dlms/hdlc_frame.h"  // ParseStatus

namespace dlms {

constexpr std::size_t kWrapperHeaderSize = 8;
constexpr uint16_t kWrapperVersion = 0x0001;
// The management logical device answers on wPort 1 unless a meter says otherwise.
constexpr uint16_t kWrapperServerPort = 1;

struct WrapperFrame {
    uint16_t source = 0;
    uint16_t destination = 0;
    Bytes apdu;
};

enum class WrapperFault { None, ShortHeader, WrongVersion, EmptyApdu, Oversize, LengthMismatch };
const char* wrapper_fault_text(WrapperFault fault);

// Header and APDU; InvalidParameter when the APDU is empty or longer than 65535 bytes.
[[nodiscard]] int encode_wrapper_frame(const WrapperFrame& frame, Bytes& out);

// Exactly one frame in `data`, nothing more and nothing less; `max_apdu` 0 means no bound.
WrapperFault parse_wrapper_frame(const Bytes& data, std::size_t max_apdu, WrapperFrame& out);
// The header at the front of `data`: ShortHeader while fewer than 8 bytes are there, a refusal,
// or None with the size of the whole frame (header included) in `total`.
WrapperFault check_wrapper_header(const Bytes& data, std::size_t max_apdu, std::size_t& total);

// Cuts a TCP byte stream into wrapper frames. Frame: one in `out`. Discard: `fault()` says why;
// the stream has lost its frame boundaries, so everything buffered is dropped and the connection
// must be closed. NeedMore: wait for bytes.
class WrapperFramer {
public:
    // APDUs longer than `max_apdu` are refused from their header, before any of them is buffered.
    explicit WrapperFramer(std::size_t max_apdu = 0xFFFF) : max_apdu_(max_apdu) {}

    void set_max_apdu(std::size_t max_apdu) { max_apdu_ = max_apdu; }
    void feed(const uint8_t* data, std::size_t size);
    void feed(const Bytes& bytes) { feed(bytes.data(), bytes.size()); }
    ParseStatus next(WrapperFrame& out);
    // Same, with the whole frame's bytes (header included) in `raw` when a frame is found.
    ParseStatus next(WrapperFrame& out, Bytes& raw);
    WrapperFault fault() const { return fault_; }
    void clear();
    std::size_t buffered() const { return buffer_.size(); }

private:
    Bytes buffer_;
    std::size_t max_apdu_;
    WrapperFault fault_ = WrapperFault::None;
};

}  // namespace dlms
