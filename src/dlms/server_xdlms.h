#pragma once
// Server side of xDLMS: request parsing and response building, with GET block transfer.
#include "dlms/xdlms.h"

namespace dlms {

enum class RequestKind { GetNormal, GetNext, SetNormal, ActionNormal, Release };

struct ServerRequest {
    RequestKind kind = RequestKind::GetNormal;
    uint8_t invoke_id = 0;
    CosemRef target;          // attribute for GET/SET, method for ACTION
    bool has_selector = false;
    uint8_t selector = 0;
    Value selector_parameters;
    bool has_data = false;    // SET value or ACTION parameter present
    Value data;
    uint32_t block_number = 0;  // GET-next
};

// MalformedData or LimitExceeded on bad input, UnsupportedFeature for services not offered.
[[nodiscard]] int parse_request(const Bytes& apdu, ServerRequest& out);

Bytes build_get_response(uint8_t invoke_id, const Value& value);
Bytes build_get_response_error(uint8_t invoke_id, uint8_t data_access_result);
Bytes build_get_response_block(uint8_t invoke_id, bool last, uint32_t block_number, const Bytes& raw);
Bytes build_set_response(uint8_t invoke_id, uint8_t result);
Bytes build_action_response(uint8_t invoke_id, uint8_t result, const Value* return_data);
Bytes build_exception_response(uint8_t state_error, uint8_t service_error);

// Cuts one encoded value into GET-with-datablock answers of at most `block_size` raw bytes.
class GetBlockSender {
public:
    GetBlockSender(uint8_t invoke_id, Bytes encoded_value, std::size_t block_size);
    Bytes first();  // block 1
    // Answer to GET-next for `acknowledged` (the block the client got last); a wrong number gives a
    // datablock answer with data-access-result 14 (data-block-unavailable) to fit the standard.
    Bytes next(uint32_t acknowledged);
    bool finished() const { return sent_ >= data_.size() && started_; }

private:
    Bytes block(std::size_t offset);
    uint8_t invoke_id_;
    Bytes data_;
    std::size_t block_size_;
    std::size_t sent_ = 0;
    uint32_t number_ = 0;
    bool started_ = false;
};

// Whether a full response APDU exceeds `max_pdu` and must go in blocks.
inline bool needs_blocks(std::size_t apdu_size, std::size_t max_pdu) { return apdu_size > max_pdu; }

}  // namespace dlms
