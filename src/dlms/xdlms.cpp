#include "dlms/xdlms.h"

#include "dlms/value_codec.h"

namespace dlms {

namespace {

constexpr uint8_t kNormal = 0x01;
constexpr uint8_t kNext = 0x02;

void put_ref(ByteWriter& w, const CosemRef& ref)
{
    w.u16(ref.class_id);
    w.bytes(ref.logical_name.bytes.data(), ref.logical_name.bytes.size());
    w.u8(static_cast<uint8_t>(ref.index));
}

void put_header(ByteWriter& w, uint8_t tag, uint8_t invoke_id, const CosemRef& ref)
{
    w.u8(tag);
    w.u8(kNormal);
    w.u8(invoke_id);
    put_ref(w, ref);
}

}  // namespace

EntrySelector EntrySelector::from_count(uint32_t from_entry, uint32_t count)
{
    EntrySelector s;
    s.from_entry = from_entry;
    s.to_entry = count == 0 ? 0 : from_entry + count - 1;
    s.from_column = 1;
    s.to_column = 0;
    return s;
}

Value entry_selector_value(const EntrySelector& s)
{
    return Value::structure({Value::uint32(s.from_entry), Value::uint32(s.to_entry), Value::uint16(s.from_column),
                             Value::uint16(s.to_column)});
}

Value range_selector_value(const RangeSelector& s)
{
    const Obis& ln = s.restricting.logical_name;
    Value restricting = Value::structure({Value::uint16(s.restricting.class_id),
                                          Value::octet_string(Bytes(ln.bytes.begin(), ln.bytes.end())),
                                          Value::int8(s.restricting.index), Value::uint16(s.data_index)});
    // The range bounds travel as 12-byte octet strings; an empty column list selects all columns.
    return Value::structure({std::move(restricting), Value::octet_string(s.from.to_bytes()),
                             Value::octet_string(s.to.to_bytes()), Value::array({})});
}

Bytes build_get_request(uint8_t invoke_id, const CosemRef& ref)
{
    ByteWriter w;
    put_header(w, apdu::GetRequest, invoke_id, ref);
    w.u8(0x00);
    return w.take();
}

Bytes build_get_request(uint8_t invoke_id, const CosemRef& ref, uint8_t selector, const Value& parameters)
{
    ByteWriter w;
    put_header(w, apdu::GetRequest, invoke_id, ref);
    w.u8(0x01);
    w.u8(selector);
    encode_value(w, parameters);
    return w.take();
}

Bytes build_get_next_request(uint8_t invoke_id, uint32_t block_number)
{
    ByteWriter w;
    w.u8(apdu::GetRequest);
    w.u8(kNext);
    w.u8(invoke_id);
    w.u32(block_number);
    return w.take();
}

Bytes build_set_request(uint8_t invoke_id, const CosemRef& ref, const Value& value)
{
    ByteWriter w;
    put_header(w, apdu::SetRequest, invoke_id, ref);
    w.u8(0x00);  // no selective access
    encode_value(w, value);
    return w.take();
}

Bytes build_action_request(uint8_t invoke_id, const CosemRef& ref, const Value* parameters)
{
    ByteWriter w;
    put_header(w, apdu::ActionRequest, invoke_id, ref);
    if (parameters == nullptr) {
        w.u8(0x00);
    } else {
        w.u8(0x01);
        encode_value(w, *parameters);
    }
    return w.take();
}

}  // namespace dlms
