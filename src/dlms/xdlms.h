#pragma once
// xDLMS client requests (GET/SET/ACTION) and the selective-access parameters of a profile read.
#include "dlms/obis.h"
#include "dlms/value.h"

namespace dlms {

namespace apdu {
constexpr uint8_t GetRequest = 0xC0, SetRequest = 0xC1, ActionRequest = 0xC3;
constexpr uint8_t GetResponse = 0xC4, SetResponse = 0xC5, ActionResponse = 0xC7;
constexpr uint8_t Aarq = 0x60, Aare = 0x61, Rlrq = 0x62, Rlre = 0x63;
constexpr uint8_t ExceptionResponse = 0xD8, ConfirmedServiceError = 0x0E;
}  // namespace apdu

// Class, logical name and attribute (or method) index of a request.
struct CosemRef {
    uint16_t class_id = 0;
    Obis logical_name;
    int8_t index = 0;
};

// Selective access by entry (selector 2): wire values, entries and columns from 1, 0 = last.
struct EntrySelector {
    uint32_t from_entry = 1;
    uint32_t to_entry = 0;
    uint16_t from_column = 1;
    uint16_t to_column = 0;
    // From a first entry and a count (0 = up to the last): to = from + count - 1.
    static EntrySelector from_count(uint32_t from_entry, uint32_t count);
};

// Selective access by range (selector 1) on a date-time column (by default the clock, attribute 2).
struct RangeSelector {
    CosemRef restricting{8, Obis(0, 0, 1, 0, 0, 255), 2};
    uint16_t data_index = 0;
    DateTime from;
    DateTime to;
};

Value entry_selector_value(const EntrySelector& s);  // the structure sent after selector 02
Value range_selector_value(const RangeSelector& s);  // the structure sent after selector 01

Bytes build_get_request(uint8_t invoke_id, const CosemRef& ref);
Bytes build_get_request(uint8_t invoke_id, const CosemRef& ref, uint8_t selector, const Value& parameters);
Bytes build_get_next_request(uint8_t invoke_id, uint32_t block_number);
Bytes build_set_request(uint8_t invoke_id, const CosemRef& ref, const Value& value);
// Without parameters when `parameters` is null.
Bytes build_action_request(uint8_t invoke_id, const CosemRef& ref, const Value* parameters);

}  // namespace dlms
