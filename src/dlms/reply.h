#pragma once
// The answer being assembled from the meter's frames: HDLC segments and GET blocks are joined here.
#include "dlms/hdlc_frame.h"
#include "dlms/value.h"

namespace dlms {

// What the caller must do to fetch the rest of an answer.
enum class MoreData { None, Segment, Block };  // Segment: send RR; Block: send GET-next

class Reply {
public:
    void clear() { *this = Reply(); }

    // APDU tag of the answer (apdu::GetResponse, apdu::Aare, ...) or 0 when the answer carries no
    // APDU (UA, RR, DM).
    uint8_t command() const { return command_; }
    FrameKind frame_kind() const { return frame_kind_; }
    MoreData more() const { return more_; }
    bool is_more_data() const { return more_ != MoreData::None; }
    bool complete() const { return complete_; }

    // The decoded data of a GET answer or the return data of an ACTION answer.
    const Value& value() const { return value_; }
    Value take_value() { has_value_ = false; return std::move(value_); }  // leaves null behind
    bool has_value() const { return has_value_; }
    // Result carried by the APDU: data-access-result / action-result / set result; 0 if none.
    uint8_t result() const { return result_; }
    uint8_t invoke_id() const { return invoke_id_; }
    uint32_t block_number() const { return block_; }
    // The joined APDU (LLC removed) of the last complete answer; the UA/SNRM parameter field for UA.
    const Bytes& apdu() const { return apdu_; }
    // Raw data joined over GET blocks so far.
    const Bytes& block_data() const { return block_data_; }
    // Bytes that followed the complete top-level value of a GET or ACTION answer and were not used.
    // Some meters send more than they declare (an array one entry longer than its count): the
    // declared value is intact, so it is taken; the caller decides how loudly to say so.
    std::size_t ignored_bytes() const { return ignored_bytes_; }

private:
    friend class ReplyAssembler;
    uint8_t command_ = 0;
    FrameKind frame_kind_ = FrameKind::Unknown;
    MoreData more_ = MoreData::None;
    bool complete_ = false;
    bool has_value_ = false;
    bool in_blocks_ = false;
    bool joining_ = false;  // an APDU is being joined from HDLC segments
    uint8_t result_ = 0;
    uint8_t invoke_id_ = 0;
    uint32_t block_ = 0;
    std::size_t ignored_bytes_ = 0;
    Value value_;
    Bytes apdu_;        // APDU being joined from HDLC segments, then the complete one
    Bytes block_data_;  // raw data joined from GET blocks
};

// Feeds frames' contents into `reply`: joins segments, reads the APDU (command, result, value,
// block state). Returns 0, a data-access/action result code, or an error of the stack.
class ReplyAssembler {
public:
    // Largest answer (joined segments or blocks) the stack keeps; more is LimitExceeded.
    static constexpr std::size_t kMaxReplySize = 4u << 20;

    [[nodiscard]] static int take_apdu(Reply& reply);  // the APDU joined in reply.apdu()
    // Puts the deciphered APDU in place of the ciphered one that was joined.
    static void replace_apdu(Reply& reply, Bytes apdu) { reply.apdu_ = std::move(apdu); }
    // Joins an HDLC information field (LLC removed from a first segment); `segmented` is the S bit.
    [[nodiscard]] static int take_segment(Reply& reply, const Bytes& info, bool segmented);
    // An answer without APDU (UA, RR, DM): complete, `info` kept as apdu().
    static void take_link_answer(Reply& reply, FrameKind kind, const Bytes& info);
};

}  // namespace dlms
