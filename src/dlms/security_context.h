#pragma once
// The one place of an association that holds keys and counters. Code above it hands in plain
// APDUs and gets back what goes on the wire (and the other way round); nothing else sees a key.
#include <functional>

#include "dlms/ciphered_content.h"

namespace dlms {

struct SecuritySettings {
    SecurityPolicy policy = SecurityPolicy::None;
    CipherKeys keys;
    Bytes system_title;          // our own, 8 bytes
    bool general_glo = false;    // send general-glo-ciphering instead of service-specific glo
    uint32_t invocation_counter = 0;  // the first counter to use
    // Counters below `limit` may be used. When they run out, `reserve(next, limit)` is asked to
    // make `limit` larger (after storing it); without it every counter up to 2^32-1 is usable.
    uint64_t limit = 0;
    std::function<bool(uint64_t next, uint64_t& limit)> reserve;
};

class SecurityContext {
public:
    SecurityContext() = default;
    explicit SecurityContext(SecuritySettings settings);

    SecurityPolicy policy() const { return settings_.policy; }
    bool ciphering() const { return settings_.policy != SecurityPolicy::None; }
    const Bytes& system_title() const { return settings_.system_title; }
    const Bytes& peer_system_title() const { return peer_title_; }
    // InvalidParameter unless 8 bytes.
    [[nodiscard]] int set_peer_system_title(const Bytes& title);
    // New keys after a key transfer; counters go on.
    void set_keys(const CipherKeys& keys) { settings_.keys = keys; }
    // New keys with the counters of the new block cipher key (`invocation_counter`, `limit` and
    // `reserve` of `next`); the counter never goes back, whatever the new reservation starts at.
    void change_keys(const CipherKeys& keys, SecuritySettings next);
    // A new association: the peer's counter starts afresh.
    void begin_association() { peer_seen_ = false; }
    // Keep refusing the peer's counters up to `counter` (a meter remembers them across associations).
    void set_peer_counter_floor(uint32_t counter) { peer_seen_ = true; peer_last_ = counter; }
    bool peer_counter_seen() const { return peer_seen_; }
    uint32_t peer_counter() const { return peer_last_; }
    uint64_t next_counter() const { return next_; }

    // Wraps a plain APDU (xDLMS service or InitiateRequest/Response) under the policy with the next
    // counter, which is used up.
    [[nodiscard]] int protect(const Bytes& apdu, Bytes& out);
    // Reads a glo or general-glo APDU: checks the policy, the sender, the tag and that the counter
    // increases. CipheringRequired, ReplayRefused, CipheredApduRefused, MalformedData or
    // UnsupportedSecurityControl on refusal.
    [[nodiscard]] int unprotect(const Bytes& apdu, Bytes& out);

    // HLS-GMAC f(challenge) with our title and the next counter, which stays unused: the APDU that
    // carries it takes the same one. skip_counter() uses it up when nothing ciphered carries it.
    [[nodiscard]] int challenge_response(const Bytes& challenge, Bytes& out);
    [[nodiscard]] int skip_counter();
    bool peer_response_matches(const Bytes& challenge, const Bytes& response) const;

private:
    SecuritySettings settings_;
    Bytes peer_title_;
    uint64_t next_ = 0;
    bool peer_seen_ = false;
    uint32_t peer_last_ = 0;

    int take_counter(uint32_t& out, bool use);
};

}  // namespace dlms
