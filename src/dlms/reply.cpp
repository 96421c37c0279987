#include "dlms/reply.h"

#include "dlms/error.h"
#include "dlms/value_codec.h"
#include "dlms/xdlms.h"

namespace dlms {

namespace {

constexpr uint8_t kLlcResponse[] = {0xE6, 0xE7, 0x00};

bool starts_with_llc(const Bytes& info)
{
    return info.size() >= 3 && info[0] == kLlcResponse[0] && info[1] == kLlcResponse[1] &&
           info[2] == kLlcResponse[2];
}

// One complete top-level value; what follows it is counted, not decoded. Malformed data inside
// the value is still an error.
int decode_rest(ByteReader& in, Value& out, std::size_t& ignored)
{
    Value v;
    const int rc = decode_value(in, v);
    if (rc != Ok)
        return rc;
    ignored = in.remaining();
    out = std::move(v);
    return Ok;
}

}  // namespace

void ReplyAssembler::take_link_answer(Reply& r, FrameKind kind, const Bytes& info)
{
    r.command_ = 0;
    r.frame_kind_ = kind;
    r.more_ = MoreData::None;
    r.complete_ = true;
    r.joining_ = false;
    r.apdu_ = info;
}

int ReplyAssembler::take_segment(Reply& r, const Bytes& info, bool segmented)
{
    if (!r.joining_) {
        r.apdu_.clear();
        r.complete_ = false;
        const std::size_t skip = starts_with_llc(info) ? 3 : 0;
        r.apdu_.insert(r.apdu_.end(), info.begin() + static_cast<std::ptrdiff_t>(skip), info.end());
    } else {
        if (r.apdu_.size() + info.size() > kMaxReplySize)
            return LimitExceeded;
        r.apdu_.insert(r.apdu_.end(), info.begin(), info.end());
    }
    r.frame_kind_ = FrameKind::I;
    r.joining_ = segmented;
    r.more_ = segmented ? MoreData::Segment : MoreData::None;
    return Ok;
}

int ReplyAssembler::take_apdu(Reply& r)
{
    ByteReader in(r.apdu_);
    uint8_t tag = 0, kind = 0;
    if (!in.read_u8(tag))
        return MalformedData;
    r.command_ = tag;
    r.more_ = MoreData::None;
    r.complete_ = true;

    switch (tag) {
    case apdu::Aare:
    case apdu::Rlre:
        return Ok;  // judged by the session, which knows what it asked for
    case apdu::ExceptionResponse:
        return ExceptionResponse;
    case apdu::ConfirmedServiceError:
        return ConfirmedServiceError;
    case apdu::GetResponse:
    case apdu::SetResponse:
    case apdu::ActionResponse:
        break;
    default:
        return UnexpectedReply;
    }
    if (!in.read_u8(kind) || !in.read_u8(r.invoke_id_))
        return MalformedData;

    if (tag == apdu::SetResponse) {
        if (kind != 0x01)
            return UnsupportedFeature;
        if (!in.read_u8(r.result_) || !in.at_end())
            return MalformedData;
        return r.result_;
    }

    if (tag == apdu::ActionResponse) {
        uint8_t has_data = 0;
        if (kind != 0x01)
            return UnsupportedFeature;
        if (!in.read_u8(r.result_))
            return MalformedData;
        if (!in.at_end()) {
            if (!in.read_u8(has_data))
                return MalformedData;
            if (has_data == 0x01) {
                uint8_t choice = 0;
                if (!in.read_u8(choice))
                    return MalformedData;
                if (choice == 0x00) {
                    const int rc = decode_rest(in, r.value_, r.ignored_bytes_);
                    if (rc != Ok)
                        return rc;
                    r.has_value_ = true;
                } else {
                    uint8_t dar = 0;
                    if (!in.read_u8(dar))
                        return MalformedData;
                    if (r.result_ == 0)
                        r.result_ = dar;
                }
            } else if (has_data != 0x00) {
                return MalformedData;
            }
        }
        return r.result_;
    }

    // GET response
    uint8_t choice = 0;
    if (kind == 0x01) {
        if (!in.read_u8(choice))
            return MalformedData;
        if (choice != 0x00) {
            if (!in.read_u8(r.result_) || !in.at_end())
                return MalformedData;
            return r.result_ == 0 ? static_cast<int>(MalformedData) : r.result_;
        }
        const int rc = decode_rest(in, r.value_, r.ignored_bytes_);
        if (rc == Ok)
            r.has_value_ = true;
        return rc;
    }
    if (kind != 0x02)
        return UnsupportedFeature;

    uint8_t last = 0;
    uint32_t number = 0;
    if (!in.read_u8(last) || !in.read_u32(number) || !in.read_u8(choice))
        return MalformedData;
    if (choice != 0x00) {
        if (!in.read_u8(r.result_))
            return MalformedData;
        return r.result_ == 0 ? static_cast<int>(MalformedData) : r.result_;
    }
    if (r.in_blocks_ && number != r.block_ + 1)
        return BlockSequenceError;
    std::size_t len = 0;
    if (!in.read_length(len) || len != in.remaining())
        return MalformedData;
    if (r.block_data_.size() + len > kMaxReplySize)
        return LimitExceeded;
    if (!in.append_bytes(len, r.block_data_))
        return MalformedData;
    r.in_blocks_ = true;
    r.block_ = number;
    if (last == 0) {
        r.more_ = MoreData::Block;
        r.complete_ = false;
        return Ok;
    }
    ByteReader joined(r.block_data_);
    const int rc = decode_rest(joined, r.value_, r.ignored_bytes_);
    if (rc == Ok)
        r.has_value_ = true;
    return rc;
}

}  // namespace dlms
