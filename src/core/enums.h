#pragma once
// Enumerations shared by every subsystem. Values are fixed: they are stored in
// files, carried in JSON and compared by number.
#include <cstdint>

enum class DLMSControllerStates : int32_t {
    DisconnectedFromMeter = 0,
    DisconnectingFromMeter = 1,
    InitializingConnection = 2,
    ConnectedToMeter = 3,
    WrongMeterPassword = 4,
};

enum class Status_execute_task : int32_t {
    done = 0,
    wait_begin_starting_execute = 1,
    access_denied = 2,
    not_supported = 3,
    partially_completed = 4,
    device_not_found = 5,
    no_answer = 6,
    bad_connection = 7,
};

enum class ConnectionTypeMeter : uint8_t {
    RS485 = 0,
    TCP_HDLC = 1,
    TCP_WRAPPER = 2,  // APDUs behind the 8-byte wrapper header of IEC 62056-47, over TCP
    TCP_INBOUND = 3,  // the connection the meter's modem opened to the service; parameters "hdlc" or "wrapper"
};

// LowPassword, HighPassword and HighGmac (mechanism 5, keys instead of a password) are named;
// any other value means no authentication.
enum class EncryptTypes : int32_t {
    LowPassword = 0,
    HighPassword = 3,
    HighGmac = 5,
};

// Suite-0 protection asked of every xDLMS APDU; the value is the security control byte.
enum class CipheringPolicy : uint8_t {
    None = 0x00,
    Authenticated = 0x10,
    Encrypted = 0x20,
    AuthenticatedEncrypted = 0x30,
};

// DLMS command codes used as a script's service id.
using DLMS_COMMAND = uint8_t;
constexpr DLMS_COMMAND DLMS_COMMAND_GET = 192;
constexpr DLMS_COMMAND DLMS_COMMAND_SET = 193;
constexpr DLMS_COMMAND DLMS_COMMAND_METHOD = 195;
