#pragma once
// Key material of the security suite. Deliberately not printable: no stream operator, no
// conversion to text or to Bytes; the bytes are wiped when the key goes away.
#include <array>
#include <cstdint>
#include <string>

namespace dlms {

class SecretKey {
public:
    static constexpr std::size_t kSize = 16;

    SecretKey() = default;
    SecretKey(const SecretKey& other) = default;
    SecretKey& operator=(const SecretKey& other) = default;
    ~SecretKey();

    // 32 hex digits; false (and the key unchanged) for any other text.
    [[nodiscard]] static bool from_hex(const std::string& text, SecretKey& out);
    [[nodiscard]] static bool from_raw(const uint8_t* data, std::size_t size, SecretKey& out);

    bool is_set() const { return set_; }
    void clear();
    // Only the cipher code reads the bytes.
    const uint8_t* raw() const { return bytes_.data(); }
    bool same_as(const SecretKey& other) const;  // constant time
    // 32 hex digits, for the owner-only files that keep keys and nothing else.
    std::string storage_hex() const;
    // 16 hex digits of SHA-256 over the key: names the key (e.g. in the counter store) without it.
    std::string fingerprint() const;

    // What a log line or a reply may show instead of the key.
    static const char* hidden() { return "hidden"; }

private:
    std::array<uint8_t, kSize> bytes_{};
    bool set_ = false;
};

}  // namespace dlms
