#include "dlms/bytes.h"

namespace dlms {

bool ByteReader::peek_u8(uint8_t& out) const
{
    if (remaining() < 1)
        return false;
    out = data_[pos_];
    return true;
}

bool ByteReader::read_u8(uint8_t& out)
{
    if (!peek_u8(out))
        return false;
    ++pos_;
    return true;
}

bool ByteReader::read_u16(uint16_t& out)
{
    if (remaining() < 2)
        return false;
    out = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return true;
}

bool ByteReader::read_u32(uint32_t& out)
{
    if (remaining() < 4)
        return false;
    uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
        v = (v << 8) | data_[pos_ + i];
    out = v;
    pos_ += 4;
    return true;
}

bool ByteReader::read_u64(uint64_t& out)
{
    if (remaining() < 8)
        return false;
    uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
        v = (v << 8) | data_[pos_ + i];
    out = v;
    pos_ += 8;
    return true;
}

bool ByteReader::read_bytes(std::size_t count, Bytes& out)
{
    if (remaining() < count)
        return false;
    out.assign(data_ + pos_, data_ + pos_ + count);
    pos_ += count;
    return true;
}

bool ByteReader::append_bytes(std::size_t count, Bytes& out)
{
    if (remaining() < count)
        return false;
    out.insert(out.end(), data_ + pos_, data_ + pos_ + count);
    pos_ += count;
    return true;
}

bool ByteReader::skip(std::size_t count)
{
    if (remaining() < count)
        return false;
    pos_ += count;
    return true;
}

bool ByteReader::read_length(std::size_t& out)
{
    uint8_t first = 0;
    if (!peek_u8(first))
        return false;
    if (first < 0x80) {
        out = first;
        ++pos_;
        return true;
    }
    const std::size_t n = first & 0x7F;
    // Lengths above 32 bits never fit any buffer we could hold; 0x80 (indefinite) is not A-XDR.
    if (n == 0 || n > 4 || remaining() < 1 + n)
        return false;
    std::size_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v = (v << 8) | data_[pos_ + 1 + i];
    out = v;
    pos_ += 1 + n;
    return true;
}

bool ByteReader::sub_reader(std::size_t count, ByteReader& out)
{
    if (remaining() < count)
        return false;
    out = ByteReader(data_ + pos_, count);
    pos_ += count;
    return true;
}

void ByteWriter::u8(uint8_t v)
{
    ++size_;
    if (!counting_)
        buf_.push_back(v);
}

void ByteWriter::u16(uint16_t v)
{
    u8(static_cast<uint8_t>(v >> 8));
    u8(static_cast<uint8_t>(v));
}

void ByteWriter::u32(uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        u8(static_cast<uint8_t>(v >> shift));
}

void ByteWriter::u64(uint64_t v)
{
    for (int shift = 56; shift >= 0; shift -= 8)
        u8(static_cast<uint8_t>(v >> shift));
}

void ByteWriter::bytes(const Bytes& b)
{
    bytes(b.data(), b.size());
}

void ByteWriter::bytes(const uint8_t* data, std::size_t size)
{
    size_ += size;
    if (!counting_ && size != 0)
        buf_.insert(buf_.end(), data, data + size);
}

void ByteWriter::length(std::size_t v)
{
    if (v < 0x80) {
        u8(static_cast<uint8_t>(v));
    } else if (v <= 0xFF) {
        u8(0x81);
        u8(static_cast<uint8_t>(v));
    } else if (v <= 0xFFFF) {
        u8(0x82);
        u16(static_cast<uint16_t>(v));
    } else {
        u8(0x84);
        u32(static_cast<uint32_t>(v));
    }
}

std::string to_hex(const Bytes& bytes, bool spaced)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (spaced && i != 0)
            s.push_back(' ');
        s.push_back(digits[bytes[i] >> 4]);
        s.push_back(digits[bytes[i] & 0x0F]);
    }
    return s;
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool from_hex(const std::string& text, Bytes& out)
{
    Bytes result;
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            continue;
        const int d = hex_digit(c);
        if (d < 0)
            return false;
        if (high < 0) {
            high = d;
        } else {
            result.push_back(static_cast<uint8_t>((high << 4) | d));
            high = -1;
        }
    }
    if (high >= 0)
        return false;
    out = std::move(result);
    return true;
}

}  // namespace dlms
