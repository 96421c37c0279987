#pragma once
// What a meter is, how to reach it and how to log in to it.
#include "enums.h"

#include "dlms/secret_key.h"

#include <cstdint>
#include <string>
#include <vector>

struct Channel {
    uint8_t connection_type = 0;  // a ConnectionTypeMeter value
    std::string physical_address; // HDLC physical address, decimal text
    std::string parameters;       // "host:port" for TCP_HDLC and TCP_WRAPPER, "baud:stop:parity" for RS485
    uint16_t server_wport = 1;    // TCP_WRAPPER: the meter's logical device; the client wPort is its client address
};

struct DeviceDescription {
    std::string meter_id;          // meter number, decimal text
    std::vector<Channel> channels; // only the first one is used
};

struct MeterSecurity {
    EncryptTypes encrypt_type = EncryptTypes::LowPassword;
    std::string password;
    CipheringPolicy ciphering = CipheringPolicy::None;
    dlms::SecretKey block_cipher_key{};  // global unicast encryption key
    dlms::SecretKey authentication_key{};
    dlms::SecretKey master_key{};        // wraps new keys in a key transfer
};

struct MeterAccessPolicy {
    std::string meter_id;
    uint8_t policy_id = 0;
    std::vector<MeterSecurity> security_list; // only the first one is used
};

// One gray-list entry; meter_address 0 means "compute it from the meter number".
struct GrayListParameters {
    uint32_t meter_id = 0;
    std::string password;
    uint32_t meter_address = 0;
    std::string ip;
    uint16_t port = 0;
    // A meter on the serial line (RS-485, the port of settings.ini) instead of TCP; ip and port
    // are then not used. Entries without a channel are TCP, as they always were.
    bool serial = false;
    uint32_t baud = 9600;
    std::string parity = "none"; // "none", "even" or "odd"
    uint8_t stop_bits = 1;       // 1 or 2
    // Suite-0 security: mechanism ("auth") and ciphering ("security"); the keys are unset on
    // plain meters. Defaults keep the meaning files without these attributes always had.
    EncryptTypes auth = EncryptTypes::HighPassword;
    CipheringPolicy security = CipheringPolicy::None;
    dlms::SecretKey block_cipher_key{};
    dlms::SecretKey authentication_key{};
    dlms::SecretKey master_key{};
    // TCP with the wrapper of IEC 62056-47 instead of HDLC; never together with serial.
    bool wrapper = false;
    uint16_t server_wport = 1;   // wrapper only
    // The meter calls in ([inbound] listen of settings.ini); `wrapper` then names its framing.
    bool inbound = false;
};

struct OBIS {
    uint8_t a = 0;
    uint8_t b = 0;
    uint8_t c = 0;
    uint8_t d = 0;
    uint8_t e = 0;
    uint8_t f = 0;
};
