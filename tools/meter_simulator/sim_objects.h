#pragma once
// Internal: the table of a meter's COSEM objects (what the association's object list shows).
#include <string>
#include <vector>

#include "dlms/obis.h"

namespace sim {

enum class ObjectKind {
    CurrentAssociation,
    HighAssociation,
    Clock,
    MeterNumber,
    LogicalDeviceName,
    Relay,
    Profile,
    EnergyRegister,
    EventCode,
    SecuritySetup
};

struct ObjectEntry {
    uint16_t class_id = 0;
    uint8_t version = 0;
    dlms::Obis logical_name;
    ObjectKind kind = ObjectKind::MeterNumber;
    int attributes = 2;
    std::vector<int> writable;  // attribute indexes a client may write
    int methods = 0;
    std::vector<int> callable;  // method indexes this meter carries out
    int detail = 0;             // energy register number 1..4, event log number
};

std::vector<ObjectEntry> meter_objects();
// Class 64, 0.0.43.0.0.255: attributes 1..5, method 2 (global_key_transfer).
ObjectEntry security_setup_entry();
// What the public association may read: serial number, logical device name and clock.
bool identification(const ObjectEntry& e);
// The value of 0.0.42.0.0.255: "SIM" and the meter number.
std::string logical_device_name(uint32_t meter_number);

}  // namespace sim
