#pragma once
// Polling tasks: which scripts run on which meters, and when.
#include "shared_list.h"

#include <QDate>
#include <QTime>
#include <QVariant>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A value together with the DLMS data type it is to be encoded as.
struct TypedValue {
    uint8_t var_type = 0;
    QVariant val;
};

struct Capture_Object_Definition {
    uint16_t class_id = 0;
    std::string obis;
    int8_t attribute_index = 0;
    uint16_t data_index = 0;
};

// Profile rows between two points in time; sent only when both types are 25 (date-time).
struct Range_Descriptor {
    TypedValue from_value;
    TypedValue to_value;
    std::vector<Capture_Object_Definition> capture_object_definitions;
};

// Profile rows by entry number: to_entry is a count from from_entry, 0 meaning "to the last".
struct Entry_Descriptor {
    uint32_t from_entry = 0;
    uint32_t to_entry = 0;
    uint16_t from_selected_value = 0;
    uint16_t to_selected_value = 0;
};

struct MeterExchangeScript {
    uint8_t service_id = 0; // 192 get, 193 set, 195 method
    uint8_t class_id = 0;
    std::string obis;
    uint8_t index = 0;      // attribute index, or method index for an action
    std::optional<Range_Descriptor> range_descriptor;
    std::optional<Entry_Descriptor> entry_descriptor;
    std::optional<TypedValue> value;
    uint32_t script_id = 0;
};

// A null date fires every day at `time`; a valid date fires on that day and month.
struct ExecutionTimeDate {
    QTime time;
    QDate date;
};

// A fleet holds five of these per meter: the lists are shared (copy on write) and the fields are
// ordered so that the record packs into 56 bytes.
struct MeterExchangeTask {
    // Shared between the tasks of the same meters (the standard set's five tasks of a meter).
    SharedList<std::string> meter_ids;
    // Shared between the tasks that run the same scripts at the same times.
    SharedList<MeterExchangeScript> meter_scripts;
    SharedList<ExecutionTimeDate> execution_date_times;
    int32_t execution_type = 2; // 2..5 repeat, anything else fires once
    uint16_t task_id = 0;
    uint16_t priority = 0;
};
