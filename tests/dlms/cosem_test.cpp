#include <gtest/gtest.h>

#include "dlms/cosem_association_ln.h"
#include "dlms/cosem_clock.h"
#include "dlms/cosem_data.h"
#include "dlms/cosem_disconnect_control.h"
#include "dlms/cosem_profile_generic.h"
#include "dlms/error.h"
#include "dlms/object_collection.h"
#include "dlms/value_codec.h"
#include "test_util.h"

using namespace dlms;
using dlms_test::hex;

namespace {

Value decode(const char* text)
{
    Value v;
    EXPECT_EQ(decode_value(hex(text), v), Ok) << text;
    return v;
}

const char* const kCaptureClockAndRegister =
    "01 02 02 04 12 00 08 09 06 00 00 01 00 00 FF 0F 02 12 00 00 02 04 12 00 03 09 06 01 01 15 19 00 FF 0F 02 12 00 "
    "00";

TEST(ObjectFactory, creates_the_model_class_or_a_generic_object)
{
    const std::pair<uint16_t, const char*> known[] = {
        {1, "0.0.96.1.0.255"}, {3, "1.0.1.8.0.255"}, {7, "1.0.99.1.0.255"},
        {8, "0.0.1.0.0.255"},  {15, "0.0.40.0.3.255"}, {70, "0.0.96.3.10.255"},
        {5, "1.0.1.4.0.255"},
    };
    for (const auto& k : known) {
        auto obj = create_object(k.first, k.second);
        ASSERT_NE(obj, nullptr) << k.first;
        EXPECT_EQ(obj->class_id(), k.first);
        EXPECT_EQ(obj->name(), k.second);
    }
    EXPECT_NE(dynamic_cast<ProfileGenericObject*>(create_object(7, "1.0.99.1.0.255").get()), nullptr);
    EXPECT_NE(dynamic_cast<DisconnectControlObject*>(create_object(70, "0.0.96.3.10.255").get()), nullptr);
    EXPECT_EQ(create_object(0, "0.0.1.0.0.255"), nullptr);
    EXPECT_EQ(create_object(8, "0.0.1.0.0"), nullptr);
    EXPECT_EQ(create_object(8, "0.0.1.0.0.256"), nullptr);
}

TEST(ObjectCollection, owns_objects_and_finds_them_by_class_and_logical_name)
{
    ObjectCollection c;
    CosemObject* clock = c.add(create_object(8, "0.0.1.0.0.255"));
    CosemObject* data = c.add(create_object(1, "0.0.1.0.0.255"));  // same name, other class
    ASSERT_NE(clock, nullptr);
    ASSERT_NE(data, nullptr);
    EXPECT_NE(clock, data);
    EXPECT_EQ(c.find(8, "0.0.1.0.0.255"), clock);
    EXPECT_EQ(c.find(1, Obis(0, 0, 1, 0, 0, 255)), data);
    EXPECT_EQ(c.find(3, "0.0.1.0.0.255"), nullptr);
    EXPECT_EQ(c.find(8, "not an obis"), nullptr);
    // A second object with the same identity is dropped and the held one returned.
    EXPECT_EQ(c.add(create_object(8, "0.0.1.0.0.255")), clock);
    EXPECT_EQ(c.size(), 2u);
    EXPECT_TRUE(c.contains(clock));
    c.clear();
    EXPECT_EQ(c.size(), 0u);
}

TEST(ProfileGeneric, buffer_clock_column_becomes_date_time_once_capture_objects_are_known)
{
    ProfileGenericObject p(Obis(1, 0, 99, 1, 0, 255));
    const Value buffer = decode(
        "01 02 02 02 09 0C 07 EA 0C 0F 07 04 00 00 FF 80 00 00 05 00 00 27 0F 02 02 09 0C 07 EA 0C 0F 07 05 00 00 FF "
        "80 00 00 05 00 00 27 10");
    // Without capture objects the cell stays an octet string.
    ASSERT_EQ(p.set_attribute(2, buffer), Ok);
    EXPECT_EQ(p.buffer()[0][0].type(), DataType::OctetString);

    ASSERT_EQ(p.set_attribute(3, decode(kCaptureClockAndRegister)), Ok);
    ASSERT_EQ(p.capture_objects().size(), 2u);
    EXPECT_EQ(p.capture_objects()[0].class_id, 8);
    EXPECT_EQ(p.capture_objects()[0].attribute_index, 2);
    ASSERT_EQ(p.set_attribute(2, buffer), Ok);
    ASSERT_EQ(p.buffer().size(), 2u);
    EXPECT_EQ(p.buffer()[1][0].type(), DataType::DateTime);
    EXPECT_EQ(p.buffer()[1][0].to_string(), "15.12.2026 05:00:00");
    EXPECT_EQ(p.buffer()[1][1].to_string(), "10000");
    // The moving path stores the same rows.
    ProfileGenericObject moved(Obis(1, 0, 99, 1, 0, 255));
    moved.set_capture_objects(p.capture_objects());
    ASSERT_EQ(moved.take_attribute(2, Value(buffer)), Ok);
    EXPECT_EQ(moved.attribute(2), p.attribute(2));
    EXPECT_EQ(moved.take_attribute(2, decode("01 01 11 01")), TypeUnmatched);
    EXPECT_EQ(moved.buffer().size(), 2u);
    // Reading back gives what the meter would send for a date-time column.
    EXPECT_EQ(to_hex(encode_value(p.attribute(3))), to_hex(hex(kCaptureClockAndRegister)));
}

TEST(ProfileGeneric, numeric_attributes_and_type_errors)
{
    ProfileGenericObject p(Obis(1, 0, 99, 1, 0, 255));
    ASSERT_EQ(p.set_attribute(7, decode("06 00 00 27 10")), Ok);
    EXPECT_EQ(p.entries_in_use(), 10000u);
    ASSERT_EQ(p.set_attribute(4, decode("06 00 00 0E 10")), Ok);
    EXPECT_EQ(p.capture_period(), 3600u);
    ASSERT_EQ(p.set_attribute(8, decode("06 00 00 10 00")), Ok);
    EXPECT_EQ(p.profile_entries(), 4096u);

    struct Bad {
        int index;
        const char* value;
        int rc;
    };
    const Bad bad[] = {
        {2, "11 01", TypeUnmatched},
        {2, "01 01 11 01", TypeUnmatched},                        // row is not a structure
        {3, "01 01 02 03 12 00 08 09 06 00 00 01 00 00 FF 0F 02", TypeUnmatched},
        {3, "01 01 02 04 12 00 08 09 05 00 00 01 00 00 0F 02 12 00 00", TypeUnmatched},
        {7, "09 01 00", TypeUnmatched},
        {9, "11 00", NoSuchAttribute},
        {1, "09 06 01 00 99 01 00 FF", ObjectClassInconsistent},
    };
    for (const auto& b : bad)
        EXPECT_EQ(p.set_attribute(b.index, decode(b.value)), b.rc) << b.index << " " << b.value;
    EXPECT_EQ(p.entries_in_use(), 10000u);  // failed updates leave the value alone
}

TEST(Clock, time_from_date_time_or_octet_string)
{
    ClockObject c;
    ASSERT_EQ(c.set_attribute(2, decode("09 0C 07 E8 03 0F FF 0C 11 2D FF 80 00 00")), Ok);
    EXPECT_EQ(c.time().to_string(), "15.03.2024 12:17:45");
    EXPECT_EQ(c.time().format("%d.%m.%Y %H:%M:%S"), "15.03.2024 12:17:45");
    ASSERT_EQ(c.set_attribute(2, decode("19 07 EA 0C 0F 02 05 22 00 00 00 00 00")), Ok);
    EXPECT_EQ(c.time().year, 2026);
    EXPECT_EQ(c.attribute(2).type(), DataType::DateTime);
    ASSERT_EQ(c.set_attribute(3, decode("10 00 B4")), Ok);
    EXPECT_EQ(c.time_zone(), 180);
    EXPECT_EQ(c.set_attribute(2, decode("09 05 01 02 03 04 05")), TypeUnmatched);
    EXPECT_EQ(c.set_attribute(2, decode("11 05")), TypeUnmatched);
    EXPECT_EQ(c.time().year, 2026);
}

TEST(Register, scaler_unit)
{
    RegisterObject r(Obis(1, 0, 1, 8, 0, 255));
    ASSERT_EQ(r.set_attribute(2, decode("06 00 00 05 DC")), Ok);
    ASSERT_EQ(r.set_attribute(3, decode("02 02 0F FD 16 1E")), Ok);
    EXPECT_EQ(r.scaler(), -3);
    EXPECT_EQ(r.unit(), 30);
    EXPECT_EQ(r.value().to_string(), "1500");
    EXPECT_EQ(r.set_attribute(3, decode("02 01 0F FD")), TypeUnmatched);
    EXPECT_EQ(r.set_attribute(4, decode("11 00")), NoSuchAttribute);
}

TEST(DisconnectControl, states_and_method_parameter)
{
    DisconnectControlObject d;
    ASSERT_EQ(d.set_attribute(2, decode("03 01")), Ok);
    ASSERT_EQ(d.set_attribute(3, decode("16 01")), Ok);
    ASSERT_EQ(d.set_attribute(4, decode("16 04")), Ok);
    EXPECT_TRUE(d.output_state());
    EXPECT_EQ(d.control_state(), 1);
    EXPECT_EQ(d.control_mode(), 4);
    EXPECT_EQ(d.set_attribute(2, decode("16 01")), TypeUnmatched);
    EXPECT_EQ(to_hex(encode_value(DisconnectControlObject::method_parameter())), "0F 00");
}

TEST(GenericObjects, keep_any_attribute_and_render_texts)
{
    DataObject meter_number(Obis(0, 0, 96, 1, 0, 255));
    ASSERT_EQ(meter_number.set_attribute(2, decode("0A 08 31 32 33 34 35 36 37 38")), Ok);
    EXPECT_EQ(meter_number.attribute_texts(), (std::vector<std::string>{"0.0.96.1.0.255", "12345678"}));
    EXPECT_EQ(meter_number.set_attribute(0, Value()), NoSuchAttribute);

    AssociationLnObject a(Obis(0, 0, 40, 0, 3, 255));
    ASSERT_EQ(a.set_attribute(2, decode("01 01 02 04 12 00 08 11 00 09 06 00 00 01 00 00 FF 02 02 01 00 01 00")), Ok);
    EXPECT_EQ(a.object_list().items().size(), 1u);

    CosemObject other(5, Obis(1, 0, 1, 4, 0, 255));
    ASSERT_EQ(other.set_attribute(3, Value::uint8(7)), Ok);
    EXPECT_EQ(other.attribute(3), Value::uint8(7));
    EXPECT_TRUE(other.attribute(4).is_null());
}

}  // namespace
