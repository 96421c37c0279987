#include "dlms/hdlc_frame.h"

#include "dlms/crc16.h"
#include "dlms/error.h"

namespace dlms {

namespace {

constexpr uint8_t kFlag = 0x7E;
constexpr std::size_t kMaxFrameLength = 0x7FF;  // 11-bit length field
constexpr std::size_t kMinFrameLength = 7;      // format 2, addresses 1+1, control 1, FCS 2

// Reads one address: 7 bits per byte, bit 0 set on the last byte. Only 1, 2 or 4 bytes are valid.
bool read_address(const Bytes& d, std::size_t& pos, std::size_t end, HdlcAddress& out)
{
    uint16_t parts[4] = {0, 0, 0, 0};
    std::size_t n = 0;
    while (true) {
        if (pos >= end || n == 4)
            return false;
        const uint8_t b = d[pos++];
        parts[n++] = static_cast<uint16_t>(b >> 1);
        if (b & 1)
            break;
    }
    HdlcAddress a;
    a.size = static_cast<uint8_t>(n);
    switch (n) {
    case 1: a.upper = parts[0]; break;
    case 2: a.upper = parts[0]; a.lower = parts[1]; break;
    case 4:
        a.upper = static_cast<uint16_t>((parts[0] << 7) | parts[1]);
        a.lower = static_cast<uint16_t>((parts[2] << 7) | parts[3]);
        break;
    default: return false;
    }
    out = a;
    return true;
}

}  // namespace

HdlcAddress HdlcAddress::server(uint16_t logical, uint16_t physical, uint8_t size)
{
    if (size == 0)
        size = (logical < 0x80 && physical < 0x80) ? 2 : 4;
    return HdlcAddress{logical, physical, size};
}

bool HdlcAddress::encode(Bytes& out) const
{
    switch (size) {
    case 1:
        if (upper >= 0x80)
            return false;
        out.push_back(static_cast<uint8_t>((upper << 1) | 1));
        return true;
    case 2:
        if (upper >= 0x80 || lower >= 0x80)
            return false;
        out.push_back(static_cast<uint8_t>(upper << 1));
        out.push_back(static_cast<uint8_t>((lower << 1) | 1));
        return true;
    case 4:
        if (upper >= 0x4000 || lower >= 0x4000)
            return false;
        out.push_back(static_cast<uint8_t>((upper >> 7) << 1));
        out.push_back(static_cast<uint8_t>((upper & 0x7F) << 1));
        out.push_back(static_cast<uint8_t>((lower >> 7) << 1));
        out.push_back(static_cast<uint8_t>(((lower & 0x7F) << 1) | 1));
        return true;
    default:
        return false;
    }
}

bool HdlcAddress::operator==(const HdlcAddress& o) const
{
    if (size == 1 || o.size == 1)
        return size == o.size && upper == o.upper;
    return size == o.size && upper == o.upper && lower == o.lower;
}

FrameKind HdlcFrame::kind() const
{
    if ((control & 0x01) == 0)
        return FrameKind::I;
    if ((control & 0x03) == 0x01) {
        switch (control & 0x0F) {
        case 0x01: return FrameKind::RR;
        case 0x05: return FrameKind::RNR;
        default: return FrameKind::Unknown;
        }
    }
    switch (control & 0xEF) {  // poll/final bit does not change the kind
    case 0x83: return FrameKind::SNRM;
    case 0x43: return FrameKind::DISC;
    case 0x63: return FrameKind::UA;
    case 0x0F: return FrameKind::DM;
    case 0x87: return FrameKind::FRMR;
    case 0x03: return FrameKind::UI;
    default: return FrameKind::Unknown;
    }
}

int encode_frame(const HdlcFrame& frame, Bytes& out)
{
    Bytes body;  // format .. control
    body.reserve(frame.info.size() + 16);
    body.push_back(0);
    body.push_back(0);
    if (!frame.destination.encode(body) || !frame.source.encode(body))
        return InvalidParameter;
    body.push_back(frame.control);
    const bool has_info = !frame.info.empty();
    const std::size_t length = body.size() + (has_info ? 2 + frame.info.size() : 0) + 2;
    if (length > kMaxFrameLength)
        return InvalidParameter;
    body[0] = static_cast<uint8_t>(0xA0 | (frame.segmented ? 0x08 : 0x00) | ((length >> 8) & 0x07));
    body[1] = static_cast<uint8_t>(length & 0xFF);
    if (has_info) {
        const uint16_t hcs = crc16_x25(body);
        body.push_back(static_cast<uint8_t>(hcs & 0xFF));
        body.push_back(static_cast<uint8_t>(hcs >> 8));
        body.insert(body.end(), frame.info.begin(), frame.info.end());
    }
    const uint16_t fcs = crc16_x25(body);
    body.push_back(static_cast<uint8_t>(fcs & 0xFF));
    body.push_back(static_cast<uint8_t>(fcs >> 8));

    out.clear();
    out.reserve(body.size() + 2);
    out.push_back(kFlag);
    out.insert(out.end(), body.begin(), body.end());
    out.push_back(kFlag);
    return Ok;
}

ParseStatus parse_frame(const Bytes& data, std::size_t offset, HdlcFrame& frame, std::size_t& consumed)
{
    consumed = 0;
    if (offset >= data.size())
        return ParseStatus::NeedMore;
    const std::size_t avail = data.size() - offset;
    if (data[offset] != kFlag) {
        // Drop everything up to the next flag.
        std::size_t i = offset;
        while (i < data.size() && data[i] != kFlag)
            ++i;
        consumed = i - offset;
        return ParseStatus::Discard;
    }
    if (avail < 3)
        return ParseStatus::NeedMore;
    const uint8_t fmt = data[offset + 1];
    if ((fmt & 0xF0) != 0xA0) {
        // Another flag (closing flag of the previous frame doubled) or noise: drop this flag only.
        consumed = 1;
        return ParseStatus::Discard;
    }
    const std::size_t length = (static_cast<std::size_t>(fmt & 0x07) << 8) | data[offset + 2];
    if (length < kMinFrameLength) {
        consumed = 1;
        return ParseStatus::Discard;
    }
    if (avail < length + 2)
        return ParseStatus::NeedMore;
    if (data[offset + length + 1] != kFlag) {
        consumed = 1;
        return ParseStatus::Discard;
    }

    const std::size_t begin = offset + 1;  // format byte
    const std::size_t end = begin + length;  // one past the FCS
    std::size_t pos = begin + 2;
    HdlcFrame f;
    f.segmented = (fmt & 0x08) != 0;
    if (!read_address(data, pos, end - 2, f.destination) || !read_address(data, pos, end - 2, f.source) ||
        pos >= end - 2) {
        consumed = 1;
        return ParseStatus::Discard;
    }
    f.control = data[pos++];
    const std::size_t fcs_pos = end - 2;
    const uint16_t fcs = static_cast<uint16_t>(data[fcs_pos] | (data[fcs_pos + 1] << 8));
    if (crc16_x25(data, begin, fcs_pos) != fcs) {
        consumed = 1;
        return ParseStatus::Discard;
    }
    if (pos != fcs_pos) {
        // HCS and at least one information byte must precede the FCS.
        if (fcs_pos - pos < 3) {
            consumed = 1;
            return ParseStatus::Discard;
        }
        const uint16_t hcs = static_cast<uint16_t>(data[pos] | (data[pos + 1] << 8));
        if (crc16_x25(data, begin, pos) != hcs) {
            consumed = 1;
            return ParseStatus::Discard;
        }
        pos += 2;
        f.info.assign(data.begin() + static_cast<std::ptrdiff_t>(pos),
                      data.begin() + static_cast<std::ptrdiff_t>(fcs_pos));
    }
    frame = std::move(f);
    consumed = length + 2;
    return ParseStatus::Frame;
}

}  // namespace dlms
