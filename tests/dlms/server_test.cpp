#include <gtest/gtest.h>

#include <fstream>

#include "dlms/client_session.h"
#include "dlms/cosem_profile_generic.h"
#include "dlms/error.h"
#include "dlms/hls.h"
#include "dlms/server_acse.h"
#include "dlms/server_link.h"
#include "dlms/server_xdlms.h"
#include "dlms/value_codec.h"
#include "test_util.h"

using namespace dlms;
using dlms_test::hex;

namespace {

HdlcFrame parse(const char* text)
{
    const Bytes wire = hex(text);
    HdlcFrame f;
    std::size_t consumed = 0;
    EXPECT_EQ(parse_frame(wire, 0, f, consumed), ParseStatus::Frame);
    return f;
}

std::vector<Bytes> read_vector_lines(const std::string& file, const std::string& prefix)
{
    std::ifstream in(std::string(DLMS_VECTORS_DIR) + "/" + file);
    std::vector<Bytes> out;
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            out.push_back(hex(line.substr(prefix.size())));
    return out;
}

TEST(ServerLink, answers_the_recorded_client_byte_exact)
{
    const auto tx = read_vector_lines("hdlc-session-high.txt", "TX: ");
    const auto rx = read_vector_lines("hdlc-session-high.txt", "RX: ");
    ASSERT_GE(tx.size(), 4u);
    ServerLink link(HdlcAddress{1, 0, 1});
    std::vector<Bytes> out;
    Bytes apdu;
    auto frame_of = [](const Bytes& wire) {
        HdlcFrame f;
        std::size_t consumed = 0;
        EXPECT_EQ(parse_frame(wire, 0, f, consumed), ParseStatus::Frame);
        return f;
    };

    ASSERT_EQ(link.handle_frame(frame_of(tx[0]), out, apdu), ServerEvent::Connected);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(to_hex(out[0]), to_hex(rx[0]));  // UA with 128/128/1/1

    out.clear();
    ASSERT_EQ(link.handle_frame(frame_of(tx[1]), out, apdu), ServerEvent::Apdu);
    AarqInfo q;
    ASSERT_EQ(parse_aarq(apdu, q), Ok);
    const Bytes secret = hex("47 75 72 75 78");
    const Bytes stoc = hex("CD B4 DF 85 D6 BD 99 03 D1 8E 6F 71 C0 39 A2 B2");
    // The recorded AARE APDU, sent through our link, must come out as the recorded frame.
    const Bytes aare_info = frame_of(rx[1]).info;
    const Bytes recorded_aare(aare_info.begin() + 3, aare_info.end());
    link.send_apdu(recorded_aare, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(to_hex(out[0]), to_hex(rx[1]));

    out.clear();
    ASSERT_EQ(link.handle_frame(frame_of(tx[2]), out, apdu), ServerEvent::Apdu);
    ServerRequest req;
    ASSERT_EQ(parse_request(apdu, req), Ok);
    EXPECT_EQ(req.kind, RequestKind::ActionNormal);
    EXPECT_EQ(req.target.class_id, 15);
    EXPECT_EQ(req.target.index, 1);
    Bytes expected_f_stoc, f_ctos;
    ASSERT_EQ(hls_function(Authentication::High, secret, stoc, expected_f_stoc), Ok);
    EXPECT_EQ(req.data.bytes(), expected_f_stoc);
    ASSERT_EQ(hls_function(Authentication::High, secret, q.calling_value, f_ctos), Ok);
    const Value ret = Value::octet_string(f_ctos);
    link.send_apdu(build_action_response(req.invoke_id, 0, &ret), out);
    EXPECT_EQ(to_hex(out[0]), to_hex(rx[2]));

    out.clear();
    ASSERT_EQ(link.handle_frame(frame_of(tx[3]), out, apdu), ServerEvent::Apdu);
    ASSERT_EQ(parse_request(apdu, req), Ok);
    EXPECT_EQ(req.kind, RequestKind::GetNormal);
    EXPECT_EQ(req.target.logical_name.to_string(), "0.0.1.0.0.255");
    link.send_apdu(build_get_response(req.invoke_id, Value::octet_string(hex("07 EA 0C 0F 02 05 22 00 00 00 00 00"))), out);
    EXPECT_EQ(to_hex(out[0]), to_hex(rx[3]));
}

// A client polling after a time-out: its N(R) one behind our send counter means our last frame
// was lost, and it goes again as it was; with everything taken, our RR says what we got.
TEST(ServerLink, a_poll_gets_the_lost_frame_again_or_our_receive_counter)
{
    const auto tx = read_vector_lines("hdlc-session-high.txt", "TX: ");
    const auto rx = read_vector_lines("hdlc-session-high.txt", "RX: ");
    ASSERT_GE(tx.size(), 2u);
    ServerLink link(HdlcAddress{1, 0, 1});
    std::vector<Bytes> out;
    Bytes apdu;
    ASSERT_EQ(link.handle_frame(parse(to_hex(tx[0]).c_str()), out, apdu), ServerEvent::Connected);
    out.clear();
    ASSERT_EQ(link.handle_frame(parse(to_hex(tx[1]).c_str()), out, apdu), ServerEvent::Apdu);
    const Bytes aare_info = parse(to_hex(rx[1]).c_str()).info;
    link.send_apdu(Bytes(aare_info.begin() + 3, aare_info.end()), out);
    ASSERT_EQ(out.size(), 1u);

    out.clear();
    EXPECT_EQ(link.handle_frame(parse("7E A0 07 03 21 11 15 A6 7E"), out, apdu), ServerEvent::None);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(to_hex(out[0]), to_hex(rx[1]));

    out.clear();
    EXPECT_EQ(link.handle_frame(parse("7E A0 07 03 21 31 17 87 7E"), out, apdu), ServerEvent::None);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(to_hex(out[0]), "7E A0 07 21 03 31 17 21 7E");
}

TEST(ServerLink, ignores_other_addresses_and_refuses_frames_before_snrm)
{
    ServerLink link(HdlcAddress::server(1, 17));
    std::vector<Bytes> out;
    Bytes apdu;
    EXPECT_EQ(link.handle_frame(parse("7E A0 07 03 21 93 0F 01 7E"), out, apdu), ServerEvent::None);
    EXPECT_TRUE(out.empty());
    HdlcFrame i;
    i.destination = HdlcAddress::server(1, 17);
    i.source = HdlcAddress::client(16);
    i.control = 0x10;
    i.info = hex("E6 E6 00 C0 01 C1 00 08 00 00 01 00 00 FF 02 00");
    EXPECT_EQ(link.handle_frame(i, out, apdu), ServerEvent::Rejected);
    ASSERT_EQ(out.size(), 1u);
    HdlcFrame dm;
    std::size_t consumed = 0;
    ASSERT_EQ(parse_frame(out[0], 0, dm, consumed), ParseStatus::Frame);
    EXPECT_EQ(dm.kind(), FrameKind::DM);
    EXPECT_EQ(dm.destination, HdlcAddress::client(16));
}

TEST(ServerRequests, parse_recorded_and_hand_built_requests)
{
    ServerRequest r;
    ASSERT_EQ(parse_request(hex("C0 01 C1 00 07 01 00 63 01 00 FF 02 01 02 02 04 06 00 00 27 0E 06 00 00 27 10 12 00 "
                                "01 12 00 00"),
                            r),
              Ok);
    EXPECT_EQ(r.kind, RequestKind::GetNormal);
    EXPECT_TRUE(r.has_selector);
    EXPECT_EQ(r.selector, 2);
    EXPECT_EQ(r.selector_parameters.items()[0].as_int64(), 9998);
    EXPECT_EQ(r.selector_parameters.items()[1].as_int64(), 10000);

    ASSERT_EQ(parse_request(hex("C0 02 C1 00 00 00 01"), r), Ok);
    EXPECT_EQ(r.kind, RequestKind::GetNext);
    EXPECT_EQ(r.block_number, 1u);

    ASSERT_EQ(parse_request(hex("C1 01 C1 00 08 00 00 01 00 00 FF 02 00 09 0C 07 E8 03 0F FF 0C 11 2D FF 80 00 00"), r), Ok);
    EXPECT_EQ(r.kind, RequestKind::SetNormal);
    EXPECT_EQ(r.data.bytes().size(), 12u);

    ASSERT_EQ(parse_request(hex("C3 01 C1 00 46 00 00 60 03 0A FF 02 00"), r), Ok);
    EXPECT_EQ(r.kind, RequestKind::ActionNormal);
    EXPECT_FALSE(r.has_data);

    const char* bad[] = {"", "C0", "C0 01 C1 00 08 00 00", "C0 01 C1 00 08 00 00 01 00 00 FF 02 02",
                         "C1 01 C1 00 08 00 00 01 00 00 FF 02 00", "C3 01 C1 00 46 00 00 60 03 0A FF 02 01",
                         "C0 01 C1 00 08 00 00 01 00 00 FF 02 00 00", "C3 01 C1 00 46 00 00 60 03 0A FF 02 05"};
    for (const char* b : bad)
        EXPECT_EQ(parse_request(hex(b), r), MalformedData) << b;
    EXPECT_EQ(parse_request(hex("C0 03 C1 02"), r), UnsupportedFeature);
    EXPECT_EQ(parse_request(hex("DD 01"), r), UnsupportedFeature);
}

TEST(ServerResponses, match_the_notes)
{
    EXPECT_EQ(to_hex(build_get_response(0xC1, Value::uint32(10000))), "C4 01 C1 00 06 00 00 27 10");
    EXPECT_EQ(to_hex(build_get_response_error(0xC1, 4)), "C4 01 C1 01 04");
    EXPECT_EQ(to_hex(build_set_response(0xC1, 0)), "C5 01 C1 00");
    EXPECT_EQ(to_hex(build_action_response(0xC1, 0, nullptr)), "C7 01 C1 00 00");
    EXPECT_EQ(to_hex(build_exception_response(1, 2)), "D8 01 02");
}

TEST(GetBlockSender, reproduces_the_recorded_two_block_answer)
{
    const auto rx = read_vector_lines("get-block-transfer.txt", "RX ");
    ASSERT_EQ(rx.size(), 2u);
    // Raw data of both recorded blocks joined (header: C4 02 C1 last block(4) 00 82 len(2)).
    Bytes joined(rx[0].begin() + 12, rx[0].end());
    joined.insert(joined.end(), rx[1].begin() + 12, rx[1].end());
    GetBlockSender sender(0xC1, joined, rx[0].size() - 12);
    EXPECT_EQ(to_hex(sender.first()), to_hex(rx[0]));
    EXPECT_FALSE(sender.finished());
    EXPECT_EQ(to_hex(sender.next(1)), to_hex(rx[1]));
    EXPECT_TRUE(sender.finished());
    EXPECT_EQ(to_hex(sender.next(2)), "C4 02 C1 01 00 00 00 02 01 0E");
}

// Client and server codecs against each other over a small information field and max PDU.
class Loopback : public ::testing::Test {
protected:
    Loopback() : server_(HdlcAddress::server(1, 6484), small_link()), client_(settings()) {}

    static HdlcParameters small_link()
    {
        HdlcParameters p;
        p.max_info_tx = p.max_info_rx = 32;
        return p;
    }
    static SessionSettings settings()
    {
        SessionSettings s;
        s.client_address = 48;
        s.server_physical = 6484;
        s.authentication = Authentication::High;
        s.password = {'1', '2', '3', '4', '5', '6', '7', '8'};
        return s;
    }

    // Sends `frames` one at a time; returns the client's verdict on the final answer.
    int exchange(const Frames& frames, Reply& reply)
    {
        reply.clear();
        int rc = Incomplete;
        for (const Bytes& f : frames) {
            rc = deliver(f, reply);
            if (rc != Ok)
                return rc;
        }
        while (rc == Ok && reply.is_more_data()) {
            Bytes next;
            if (client_.next_request(reply, next) != Ok)
                return WrongState;
            rc = deliver(next, reply);
        }
        return rc;
    }

    int deliver(const Bytes& wire, Reply& reply)
    {
        HdlcFrame f;
        std::size_t consumed = 0;
        EXPECT_EQ(parse_frame(wire, 0, f, consumed), ParseStatus::Frame);
        std::vector<Bytes> out;
        Bytes apdu;
        if (server_.handle_frame(f, out, apdu) == ServerEvent::Apdu)
            serve(apdu, out);
        Bytes rx;
        for (const Bytes& o : out)
            rx.insert(rx.end(), o.begin(), o.end());
        return client_.receive(rx, reply);
    }

    void serve(const Bytes& apdu, std::vector<Bytes>& out)
    {
        if (apdu[0] == apdu::Aarq) {
            AarqInfo q;
            ASSERT_EQ(parse_aarq(apdu, q), Ok);
            challenge_ = q.calling_value;
            AareParameters p;
            p.diagnostic = 14;
            p.mechanism = q.mechanism;
            p.responding_value = hex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10");
            p.initiate.conformance = 0x001E5D;
            p.initiate.max_pdu = 64;
            server_.send_apdu(build_aare(p), out);
            return;
        }
        ServerRequest r;
        ASSERT_EQ(parse_request(apdu, r), Ok);
        if (r.kind == RequestKind::ActionNormal) {
            Bytes f;
            ASSERT_EQ(hls_function(Authentication::High, settings().password, challenge_, f), Ok);
            const Value ret = Value::octet_string(f);
            server_.send_apdu(build_action_response(r.invoke_id, 0, &ret), out);
        } else if (r.kind == RequestKind::GetNormal) {
            blocks_ = std::make_unique<GetBlockSender>(r.invoke_id, encode_value(buffer_), 40);
            server_.send_apdu(blocks_->first(), out);
        } else if (r.kind == RequestKind::GetNext) {
            server_.send_apdu(blocks_->next(r.block_number), out);
        }
    }

    ServerLink server_;
    ClientSession client_;
    Bytes challenge_;
    Value buffer_;
    std::unique_ptr<GetBlockSender> blocks_;
};

TEST_F(Loopback, segmented_requests_and_answers_with_blocks_round_trip)
{
    Reply r;
    ASSERT_EQ(exchange({client_.snrm_request()}, r), Ok);
    ASSERT_EQ(client_.parse_ua(r), Ok);
    EXPECT_EQ(client_.link().parameters().max_info_tx, 32);
    Frames frames;
    ASSERT_EQ(client_.aarq_request(frames), Ok);
    EXPECT_GT(frames.size(), 1u);  // the AARQ does not fit 32 bytes
    ASSERT_EQ(exchange(frames, r), Ok);
    ASSERT_EQ(client_.parse_aare(r), Ok);
    ASSERT_EQ(client_.hls_pass3_request(frames), Ok);
    ASSERT_EQ(exchange(frames, r), Ok);
    ASSERT_EQ(client_.parse_hls_pass4(r), Ok);

    std::vector<Value> rows;
    for (int i = 0; i < 20; ++i)
        rows.push_back(Value::structure({Value::octet_string(DateTime::make(2024, 3, 1, i, 0, 0).to_bytes()),
                                         Value::uint32(static_cast<uint32_t>(1000 + i))}));
    buffer_ = Value::array(rows);
    ProfileGenericObject profile(Obis(1, 0, 99, 1, 0, 255));
    profile.set_capture_objects({CaptureObject{8, Obis(0, 0, 1, 0, 0, 255), 2, 0},
                                 CaptureObject{3, Obis(1, 0, 1, 8, 0, 255), 2, 0}});
    ASSERT_EQ(client_.get_request(profile, 2, EntrySelector::from_count(1, 20), frames), Ok);
    ASSERT_EQ(exchange(frames, r), Ok);
    ASSERT_EQ(client_.update_object(profile, 2, r), Ok);
    ASSERT_EQ(profile.buffer().size(), 20u);
    EXPECT_EQ(ProfileGenericObject::row_texts(profile.buffer()[19]),
              (std::vector<std::string>{"01.03.2024 19:00:00", "1019"}));
}

}  // namespace
