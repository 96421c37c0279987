#pragma once
// Byte containers and the bounded reader/writer every codec of the stack goes through.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dlms {

using Bytes = std::vector<uint8_t>;

// Reads big-endian numbers from a borrowed buffer; a read that does not fit fails without moving.
class ByteReader {
public:
    ByteReader() = default;
    ByteReader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    explicit ByteReader(const Bytes& bytes) : ByteReader(bytes.data(), bytes.size()) {}

    std::size_t remaining() const { return size_ - pos_; }
    std::size_t position() const { return pos_; }
    bool at_end() const { return pos_ == size_; }

    [[nodiscard]] bool peek_u8(uint8_t& out) const;
    [[nodiscard]] bool read_u8(uint8_t& out);
    [[nodiscard]] bool read_u16(uint16_t& out);
    [[nodiscard]] bool read_u32(uint32_t& out);
    [[nodiscard]] bool read_u64(uint64_t& out);
    [[nodiscard]] bool read_bytes(std::size_t count, Bytes& out);
    [[nodiscard]] bool append_bytes(std::size_t count, Bytes& out);  // appends instead of replacing
    [[nodiscard]] bool skip(std::size_t count);
    // A-XDR length: one byte below 0x80, else 0x81..0x84 followed by that many bytes.
    [[nodiscard]] bool read_length(std::size_t& out);
    // A reader over the next `count` bytes, which this reader skips.
    [[nodiscard]] bool sub_reader(std::size_t count, ByteReader& out);

private:
    const uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t pos_ = 0;
};

// Appends big-endian numbers; a counting writer only adds up sizes (same code path for both).
class ByteWriter {
public:
    ByteWriter() = default;
    static ByteWriter counting() { ByteWriter w; w.counting_ = true; return w; }

    void u8(uint8_t v);
    void u16(uint16_t v);
    void u32(uint32_t v);
    void u64(uint64_t v);
    void bytes(const Bytes& b);
    void bytes(const uint8_t* data, std::size_t size);
    void length(std::size_t v);  // A-XDR length form

    std::size_t size() const { return size_; }
    const Bytes& data() const { return buf_; }
    Bytes take() { return std::move(buf_); }

private:
    Bytes buf_;
    std::size_t size_ = 0;
    bool counting_ = false;
};

// "7E A0 07" style text from bytes, and back (spaces optional; false on odd or non-hex input).
std::string to_hex(const Bytes& bytes, bool spaced = true);
bool from_hex(const std::string& text, Bytes& out);

}  // namespace dlms
