#include "dlms/wrapper_frame.h"

#include "dlms/error.h"

namespace dlms {

namespace {

constexpr std::size_t kLargestApdu = 0xFFFF;

struct WrapperHeader {
    uint16_t version = 0;
    uint16_t source = 0;
    uint16_t destination = 0;
    uint16_t length = 0;
};

bool read_header(const Bytes& data, WrapperHeader& h)
{
    ByteReader r(data);
    return r.read_u16(h.version) && r.read_u16(h.source) && r.read_u16(h.destination) && r.read_u16(h.length);
}

WrapperFault check_header(const WrapperHeader& h, std::size_t max_apdu)
{
    if (h.version != kWrapperVersion)
        return WrapperFault::WrongVersion;
    if (h.length == 0)
        return WrapperFault::EmptyApdu;
    if (max_apdu != 0 && h.length > max_apdu)
        return WrapperFault::Oversize;
    return WrapperFault::None;
}

}  // namespace

const char* wrapper_fault_text(WrapperFault fault)
{
    switch (fault) {
    case WrapperFault::None:
        return "no fault";
    case WrapperFault::ShortHeader:
        return "wrapper header shorter than 8 bytes";
    case WrapperFault::WrongVersion:
        return "wrapper version is not 0x0001";
    case WrapperFault::EmptyApdu:
        return "wrapper frame without an APDU";
    case WrapperFault::Oversize:
        return "wrapper frame longer than the negotiated PDU size";
    case WrapperFault::LengthMismatch:
        return "wrapper length does not match the bytes that follow";
    }
    return "unknown wrapper fault";
}

int encode_wrapper_frame(const WrapperFrame& frame, Bytes& out)
{
    if (frame.apdu.empty() || frame.apdu.size() > kLargestApdu)
        return InvalidParameter;
    ByteWriter w;
    w.u16(kWrapperVersion);
    w.u16(frame.source);
    w.u16(frame.destination);
    w.u16(static_cast<uint16_t>(frame.apdu.size()));
    w.bytes(frame.apdu);
    out = w.take();
    return Ok;
}

WrapperFault check_wrapper_header(const Bytes& data, std::size_t max_apdu, std::size_t& total)
{
    WrapperHeader h;
    if (!read_header(data, h))
        return WrapperFault::ShortHeader;
    const WrapperFault fault = check_header(h, max_apdu);
    if (fault == WrapperFault::None)
        total = kWrapperHeaderSize + h.length;
    return fault;
}

WrapperFault parse_wrapper_frame(const Bytes& data, std::size_t max_apdu, WrapperFrame& out)
{
    WrapperHeader h;
    if (!read_header(data, h))
        return WrapperFault::ShortHeader;
    const WrapperFault fault = check_header(h, max_apdu);
    if (fault != WrapperFault::None)
        return fault;
    if (data.size() - kWrapperHeaderSize != h.length)
        return WrapperFault::LengthMismatch;
    out.source = h.source;
    out.destination = h.destination;
    out.apdu.assign(data.begin() + static_cast<std::ptrdiff_t>(kWrapperHeaderSize), data.end());
    return WrapperFault::None;
}

void WrapperFramer::feed(const uint8_t* data, std::size_t size)
{
    // After a refusal nothing more is framed: the owner closes the connection.
    if (size == 0 || fault_ != WrapperFault::None)
        return;
    buffer_.insert(buffer_.end(), data, data + size);
}

void WrapperFramer::clear()
{
    buffer_.clear();
    fault_ = WrapperFault::None;
}

ParseStatus WrapperFramer::next(WrapperFrame& out)
{
    Bytes raw;
    return next(out, raw);
}

ParseStatus WrapperFramer::next(WrapperFrame& out, Bytes& raw)
{
    if (fault_ != WrapperFault::None)
        return ParseStatus::NeedMore;
    WrapperHeader h;
    if (!read_header(buffer_, h))
        return ParseStatus::NeedMore;
    // Checked from the header alone, so an announced giant is refused before its bytes pile up.
    fault_ = check_header(h, max_apdu_);
    if (fault_ != WrapperFault::None) {
        buffer_.clear();
        return ParseStatus::Discard;
    }
    const std::size_t total = kWrapperHeaderSize + h.length;
    if (buffer_.size() < total)
        return ParseStatus::NeedMore;
    out.source = h.source;
    out.destination = h.destination;
    out.apdu.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(kWrapperHeaderSize),
                    buffer_.begin() + static_cast<std::ptrdiff_t>(total));
    raw.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total));
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total));
    return ParseStatus::Frame;
}

}  // namespace dlms
