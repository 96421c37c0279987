// Client bytes as a simulated meter sees them: HDLC link, AARQ and xDLMS request parsing.
#include "dlms/hdlc_framer.h"
#include "dlms/server_acse.h"
#include "dlms/server_link.h"
#include "dlms/server_xdlms.h"
#include "dlms/value_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const dlms::Bytes in(data, data + size);
    dlms::ServerRequest req;
    if (dlms::parse_request(in, req) == 0 && req.kind == dlms::RequestKind::GetNormal) {
        dlms::GetBlockSender sender(req.invoke_id, dlms::encode_value(req.selector_parameters), 16);
        (void)sender.first();
        (void)sender.next(req.block_number);
    }
    dlms::AarqInfo aarq;
    (void)dlms::parse_aarq(in, aarq);

    dlms::ServerLink link(dlms::HdlcAddress{1, 0, 1});
    dlms::HdlcFramer framer;
    // Prefix a valid SNRM so the link is connected and I-frames reach the request parser.
    dlms::Bytes snrm;
    (void)dlms::from_hex("7E A0 07 03 21 93 0F 01 7E", snrm);
    framer.feed(snrm);
    framer.feed(in);
    dlms::HdlcFrame f;
    dlms::ParseStatus st;
    int frames = 0;
    while ((st = framer.next(f)) != dlms::ParseStatus::NeedMore && frames < 10000) {
        if (st != dlms::ParseStatus::Frame)
            continue;
        ++frames;
        std::vector<dlms::Bytes> out;
        dlms::Bytes apdu;
        if (link.handle_frame(f, out, apdu) == dlms::ServerEvent::Apdu) {
            if (dlms::parse_request(apdu, req) == 0)
                link.send_apdu(dlms::build_get_response_error(req.invoke_id, 4), out);
            else
                (void)dlms::parse_aarq(apdu, aarq);
        }
    }
    return 0;
}
