#include "dlms/server_xdlms.h"

#include <algorithm>

#include "dlms/error.h"
#include "dlms/value_codec.h"

namespace dlms {

namespace {

bool read_ref(ByteReader& in, CosemRef& ref)
{
    uint8_t index = 0;
    if (!in.read_u16(ref.class_id))
        return false;
    for (auto& b : ref.logical_name.bytes)
        if (!in.read_u8(b))
            return false;
    if (!in.read_u8(index))
        return false;
    ref.index = static_cast<int8_t>(index);
    return true;
}

int read_selective_access(ByteReader& in, ServerRequest& r)
{
    uint8_t present = 0;
    if (!in.read_u8(present))
        return MalformedData;
    if (present == 0)
        return Ok;
    if (present != 1 || !in.read_u8(r.selector))
        return MalformedData;
    r.has_selector = true;
    return decode_value(in, r.selector_parameters);
}

}  // namespace

int parse_request(const Bytes& apdu, ServerRequest& out)
{
    ByteReader in(apdu);
    uint8_t tag = 0, kind = 0;
    if (!in.read_u8(tag))
        return MalformedData;
    ServerRequest r;
    if (tag == apdu::Rlrq) {
        r.kind = RequestKind::Release;
        out = std::move(r);
        return Ok;
    }
    if (tag != apdu::GetRequest && tag != apdu::SetRequest && tag != apdu::ActionRequest)
        return UnsupportedFeature;
    if (!in.read_u8(kind) || !in.read_u8(r.invoke_id))
        return MalformedData;
    int rc = Ok;
    if (tag == apdu::GetRequest && kind == 0x02) {
        r.kind = RequestKind::GetNext;
        if (!in.read_u32(r.block_number))
            return MalformedData;
    } else if (kind != 0x01) {
        return UnsupportedFeature;
    } else if (!read_ref(in, r.target)) {
        return MalformedData;
    } else if (tag == apdu::GetRequest) {
        r.kind = RequestKind::GetNormal;
        rc = read_selective_access(in, r);
    } else if (tag == apdu::SetRequest) {
        r.kind = RequestKind::SetNormal;
        rc = read_selective_access(in, r);
        if (rc == Ok) {
            rc = decode_value(in, r.data);
            r.has_data = rc == Ok;
        }
    } else {
        r.kind = RequestKind::ActionNormal;
        uint8_t present = 0;
        if (!in.read_u8(present) || present > 1)
            return MalformedData;
        if (present == 1) {
            rc = decode_value(in, r.data);
            r.has_data = rc == Ok;
        }
    }
    if (rc != Ok)
        return rc;
    if (!in.at_end())
        return MalformedData;
    out = std::move(r);
    return Ok;
}

Bytes build_get_response(uint8_t invoke_id, const Value& value)
{
    ByteWriter w;
    w.u8(apdu::GetResponse);
    w.u8(0x01);
    w.u8(invoke_id);
    w.u8(0x00);
    encode_value(w, value);
    return w.take();
}

Bytes build_get_response_error(uint8_t invoke_id, uint8_t data_access_result)
{
    return Bytes{apdu::GetResponse, 0x01, invoke_id, 0x01, data_access_result};
}

Bytes build_get_response_block(uint8_t invoke_id, bool last, uint32_t block_number, const Bytes& raw)
{
    ByteWriter w;
    w.u8(apdu::GetResponse);
    w.u8(0x02);
    w.u8(invoke_id);
    w.u8(last ? 1 : 0);
    w.u32(block_number);
    w.u8(0x00);
    w.length(raw.size());
    w.bytes(raw);
    return w.take();
}

Bytes build_set_response(uint8_t invoke_id, uint8_t result)
{
    return Bytes{apdu::SetResponse, 0x01, invoke_id, result};
}

Bytes build_action_response(uint8_t invoke_id, uint8_t result, const Value* return_data)
{
    ByteWriter w;
    w.u8(apdu::ActionResponse);
    w.u8(0x01);
    w.u8(invoke_id);
    w.u8(result);
    if (return_data == nullptr) {
        w.u8(0x00);
    } else {
        w.u8(0x01);
        w.u8(0x00);
        encode_value(w, *return_data);
    }
    return w.take();
}

Bytes build_exception_response(uint8_t state_error, uint8_t service_error)
{
    return Bytes{apdu::ExceptionResponse, state_error, service_error};
}

GetBlockSender::GetBlockSender(uint8_t invoke_id, Bytes encoded_value, std::size_t block_size)
    : invoke_id_(invoke_id), data_(std::move(encoded_value)), block_size_(std::max<std::size_t>(block_size, 1))
{
}

Bytes GetBlockSender::block(std::size_t offset)
{
    const std::size_t n = std::min(block_size_, data_.size() - offset);
    const Bytes raw(data_.begin() + static_cast<std::ptrdiff_t>(offset),
                    data_.begin() + static_cast<std::ptrdiff_t>(offset + n));
    sent_ = offset + n;
    ++number_;
    return build_get_response_block(invoke_id_, sent_ >= data_.size(), number_, raw);
}

Bytes GetBlockSender::first()
{
    started_ = true;
    sent_ = 0;
    number_ = 0;
    return block(0);
}

Bytes GetBlockSender::next(uint32_t acknowledged)
{
    if (!started_ || acknowledged != number_ || sent_ >= data_.size()) {
        ByteWriter w;
        w.u8(apdu::GetResponse);
        w.u8(0x02);
        w.u8(invoke_id_);
        w.u8(1);
        w.u32(acknowledged);
        w.u8(0x01);
        w.u8(DataBlockUnavailable);
        return w.take();
    }
    return block(sent_);
}

}  // namespace dlms
