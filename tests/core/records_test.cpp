#include "records.h"
#include "uspd_helper.h"

#include <gtest/gtest.h>

TEST(Records, defaults_match_the_documented_values)
{
    const MeterExchangeTask task;
    EXPECT_EQ(task.execution_type, 2);
    EXPECT_EQ(task.priority, 0);
    const MeterExchangeStatus status;
    EXPECT_EQ(status.status, Status_execute_task::not_supported);
    EXPECT_EQ(status.attempts_connection_to_meter, 0);
    EXPECT_FALSE(status.begin_execute_task.isValid());
}

TEST(Records, script_copy_keeps_only_present_optional_parts)
{
    MeterExchangeScript script;
    script.entry_descriptor = Entry_Descriptor{5, 2, 0, 0};
    const MeterExchangeScript copy = script;
    ASSERT_TRUE(copy.entry_descriptor.has_value());
    EXPECT_EQ(copy.entry_descriptor->from_entry, 5u);
    EXPECT_FALSE(copy.range_descriptor.has_value());
    EXPECT_FALSE(copy.value.has_value());
}

TEST(Records, status_and_state_texts)
{
    EXPECT_EQ(USPD_Helper::Status_execute_task_to_String(Status_execute_task::partially_completed),
              "Status_execute_task::partially_completed");
    EXPECT_EQ(USPD_Helper::Status_execute_task_to_String(static_cast<Status_execute_task>(8)), "Unknown status!");
    EXPECT_EQ(USPD_Helper::DLMSControllerStates_to_str(DLMSControllerStates::WrongMeterPassword),
              "WrongMeterPassword");
    EXPECT_EQ(USPD_Helper::DLMSControllerStates_to_str(static_cast<DLMSControllerStates>(5)), "");
}
