// Meter answers to a GET on an associated session, fed frame by frame the way the controller does.
#include "dlms/client_session.h"
#include "dlms/cosem_profile_generic.h"

namespace {

dlms::Bytes from_hex(const char* text)
{
    dlms::Bytes b;
    (void)dlms::from_hex(text, b);
    return b;
}

// UA without parameters and an accepting AARE (client 16, server 1), CRCs worked out by hand.
const char* const kUa = "7E A0 07 21 03 73 01 40 7E";
const char* const kAare =
    "7E A0 37 21 03 30 6C 7C E6 E7 00 61 29 A1 09 06 07 60 85 74 05 08 01 01 A2 03 02 01 00 A3 05 A1 03 02 01 00 BE "
    "10 04 0E 08 00 06 5F 1F 04 00 00 1E 5D 04 00 00 07 C2 67 7E";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    dlms::SessionSettings s;
    s.server_address_size = 1;
    dlms::ClientSession session(s);
    dlms::Reply reply;
    (void)session.snrm_request();
    dlms::Bytes rx = from_hex(kUa);
    if (session.receive(rx, reply) != 0 || session.parse_ua(reply) != 0)
        return 0;
    dlms::Frames frames;
    reply.clear();
    if (session.aarq_request(frames) != 0)
        return 0;
    rx = from_hex(kAare);
    if (session.receive(rx, reply) != 0 || session.parse_aare(reply) != 0)
        return 0;

    dlms::ProfileGenericObject profile(dlms::Obis(1, 0, 99, 1, 0, 255));
    profile.set_capture_objects({dlms::CaptureObject{8, dlms::Obis(0, 0, 1, 0, 0, 255), 2, 0}});
    reply.clear();
    if (session.get_request(profile, 2, dlms::EntrySelector::from_count(1, 2), frames) != 0)
        return 0;
    // The input is the byte stream from the meter, delivered in pieces of varying size.
    std::size_t pos = 0;
    int requests = 0;
    while (pos < size && requests < 1000) {
        const std::size_t n = std::min<std::size_t>(size - pos, 1 + data[pos] % 64);
        rx.insert(rx.end(), data + pos, data + pos + n);
        pos += n;
        const int rc = session.receive(rx, reply);
        if (rc == -1)
            continue;
        if (rc != 0) {
            reply.clear();
            rx.clear();
            continue;
        }
        if (reply.is_more_data()) {
            dlms::Bytes next;
            (void)session.next_request(reply, next);
            ++requests;
            continue;
        }
        (void)session.update_object(profile, 2, reply);
        (void)session.parse_aare(reply);
        reply.clear();
    }
    // The same bytes as one whole APDU, and as an AARE.
    dlms::Reply direct;
    const dlms::Bytes apdu(data, data + size);
    if (dlms::ReplyAssembler::take_segment(direct, apdu, false) == 0)
        (void)dlms::ReplyAssembler::take_apdu(direct);
    dlms::AareInfo aare;
    if (dlms::parse_aare(apdu, aare) == 0)
        (void)dlms::aare_verdict(aare);
    return 0;
}
