#pragma once
// Command line of meter_read. The password is never an option: it comes from --password-file or
// the environment variable METER_PASSWORD, because command lines are visible to every user.
#include "records.h"

#include "dlms/bytes.h"

#include <QProcessEnvironment>
#include <QStringList>

#include <optional>
#include <vector>

struct ObjectToRead {
    uint16_t class_id = 0;
    std::string obis;
    int attribute = 0;
    QString text;  // as given: "8:0.0.1.0.0.255:2"
};

struct ReadOptions {
    QString host;
    uint16_t port = 4059;
    QString serial;  // non-empty: the serial transport
    bool wrapper = false;       // TCP with the wrapper of IEC 62056-47 instead of HDLC
    uint16_t server_wport = 1;  // the meter's wPort with --wrapper
    uint32_t baud = 9600;
    uint16_t parity = 0;     // QSerialPort::Parity code
    uint16_t stop_bits = 1;  // QSerialPort::StopBits code
    int32_t address = 0;     // HDLC physical address
    int32_t encrypt_type = 3;  // EncryptTypes value; 1 (none of them) means no authentication
    std::string password;
    // Ciphered meters (--security, --auth high_gmac): keys from --key-file, our system title, and
    // the database where the invocation counters are reserved (they must never repeat).
    CipheringPolicy ciphering = CipheringPolicy::None;
    dlms::SecretKey block_cipher_key;
    dlms::SecretKey authentication_key;
    dlms::Bytes system_title;
    QString counter_db = QStringLiteral("meter_read_counters.db");
    uint16_t timeout_sec = 5;
    std::vector<ObjectToRead> objects;
    std::optional<Entry_Descriptor> entries;
    std::optional<Range_Descriptor> range;
    bool trace = false;
    bool help = false;
};

// `arguments` without the program name. False with a one-line `error` for unusable input.
[[nodiscard]] bool parse_read_options(const QStringList& arguments, const QProcessEnvironment& environment,
                                      ReadOptions& out, QString& error);
QString read_usage();
