#pragma once
// A DLMSController with its signals recorded, and the waits the tests need.
#include "dlms_controller.h"
#include "test_support.h"

#include "dlms/object_collection.h"

#include <gtest/gtest.h>

struct Outcome {
    std::string name;  // "object_read", "object_set", "object_action_done", "error_request", "no_meter_answer"
    int code = 0;
    dlms::CosemObject* object = nullptr;
};

class ControllerTest : public ::testing::Test {
protected:
    DLMSController controller;
    SignalLog signals_{controller};

    // Connects and waits for the end of the attempt; the signals of the attempt are returned.
    std::vector<std::string> connect_meter(const DeviceDescription& meter, const MeterAccessPolicy& policy);
    // Runs one request and waits for its outcome.
    Outcome request(const std::function<void()>& issue);
    Outcome read(uint16_t class_id, const std::string& obis, int attribute,
                 const std::optional<Range_Descriptor>& range = std::nullopt,
                 const std::optional<Entry_Descriptor>& entry = std::nullopt);
    // Signals recorded from index `from` on.
    std::vector<std::string> since(std::size_t from) const;
    // The object of that class and name, from the session or new.
    dlms::CosemObject* object(uint16_t class_id, const std::string& obis);
};

MeterAccessPolicy high_policy(const std::string& meter_id, const std::string& password = "12345678");
