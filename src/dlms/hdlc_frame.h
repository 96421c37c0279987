#pragma once
// HDLC frame format type 3 (IEC 62056-46): addresses, control field, HCS/FCS, segmentation bit.
#include "dlms/bytes.h"

namespace dlms {

// An HDLC address of 1, 2 or 4 bytes. Client addresses use only `upper` with size 1; a server
// address is upper (logical device) + lower (physical device); a 1-byte server address is `upper`.
struct HdlcAddress {
    uint16_t upper = 0;
    uint16_t lower = 0;
    uint8_t size = 1;

    static HdlcAddress client(uint8_t sap) { return HdlcAddress{sap, 0, 1}; }
    // size 0 picks 2 bytes when both parts are below 0x80, else 4.
    static HdlcAddress server(uint16_t logical, uint16_t physical, uint8_t size = 0);

    [[nodiscard]] bool encode(Bytes& out) const;  // false when a part does not fit the size
    bool operator==(const HdlcAddress& o) const;
    bool operator!=(const HdlcAddress& o) const { return !(*this == o); }
};

enum class FrameKind { I, RR, RNR, SNRM, DISC, UA, DM, FRMR, UI, Unknown };

struct HdlcFrame {
    HdlcAddress destination;
    HdlcAddress source;
    uint8_t control = 0;
    bool segmented = false;  // S bit: more segments follow
    Bytes info;

    FrameKind kind() const;
    uint8_t send_sequence() const { return static_cast<uint8_t>((control >> 1) & 7); }     // N(S)
    uint8_t receive_sequence() const { return static_cast<uint8_t>((control >> 5) & 7); }  // N(R)
    bool poll_final() const { return (control & 0x10) != 0; }
};

namespace control {
constexpr uint8_t SNRM = 0x93, DISC = 0x53, UA = 0x73, DM = 0x1F, FRMR = 0x97, UI = 0x13;
inline uint8_t i_frame(uint8_t ns, uint8_t nr) { return static_cast<uint8_t>(((nr & 7) << 5) | 0x10 | ((ns & 7) << 1)); }
inline uint8_t rr(uint8_t nr) { return static_cast<uint8_t>(((nr & 7) << 5) | 0x11); }
}  // namespace control

// Whole frame with flags; fails (InvalidParameter) when an address does not fit or the frame is
// longer than the 11-bit length field allows.
[[nodiscard]] int encode_frame(const HdlcFrame& frame, Bytes& out);

enum class ParseStatus { NeedMore, Frame, Discard };

// Looks at `data` from `offset`, which must point at an opening flag. Frame: `consumed` bytes make
// one valid frame (flags included). Discard: drop `consumed` bytes and look for the next flag.
// NeedMore: nothing is decided until more bytes arrive.
ParseStatus parse_frame(const Bytes& data, std::size_t offset, HdlcFrame& frame, std::size_t& consumed);

}  // namespace dlms
