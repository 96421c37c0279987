// Costs of the DLMS stack on the controller: storing a day's worth of hour-profile rows, and one
// whole hourly poll (SNRM to DISC) from the client's side with the meter's answers prepared, and a
// ciphered request and answer with the cipher contexts kept or set up anew.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>

#include "dlms/ciphered_content.h"
#include "dlms/client_session.h"
#include "dlms/error.h"
#include "dlms/cosem_profile_generic.h"
#include "dlms/hls.h"
#include "dlms/server_acse.h"
#include "dlms/server_link.h"
#include "dlms/server_xdlms.h"
#include "dlms/value_codec.h"

using namespace dlms;

namespace {

std::vector<CaptureObject> hour_columns()
{
    return {CaptureObject{8, Obis(0, 0, 1, 0, 0, 255), 2, 0}, CaptureObject{3, Obis(1, 0, 1, 29, 0, 255), 2, 0},
            CaptureObject{3, Obis(1, 0, 2, 29, 0, 255), 2, 0}, CaptureObject{3, Obis(1, 0, 3, 29, 0, 255), 2, 0},
            CaptureObject{3, Obis(1, 0, 4, 29, 0, 255), 2, 0}};
}

Value hour_rows(int count)
{
    std::vector<Value> rows;
    for (int i = 0; i < count; ++i) {
        const DateTime t = DateTime::make(2024, 1 + (i / 24 / 28) % 12, 1 + (i / 24) % 28, i % 24, 0, 0);
        rows.push_back(Value::structure({Value::octet_string(t.to_bytes()), Value::uint32(1500u + i),
                                         Value::uint32(20u + i), Value::uint32(300u), Value::uint32(7u * i)}));
    }
    return Value::array(std::move(rows));
}

void BM_HourProfileBuffer1000Rows(benchmark::State& state)
{
    const Bytes encoded = encode_value(hour_rows(1000));
    ProfileGenericObject profile(Obis(1, 0, 99, 1, 0, 255));
    profile.set_capture_objects(hour_columns());
    for (auto _ : state) {
        Value v;
        if (decode_value(encoded, v) != 0 || profile.take_attribute(2, std::move(v)) != 0)
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(profile.buffer().data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_HourProfileBuffer1000Rows)->Unit(benchmark::kMicrosecond);

// --- the hourly poll: the meter side is run once to record its answers, then replayed.

SessionSettings poll_settings()
{
    SessionSettings s;
    s.client_address = 48;
    s.server_physical = 6484;
    s.authentication = Authentication::High;
    s.password = {'1', '2', '3', '4', '5', '6', '7', '8'};
    s.client_challenge = Bytes(16, 0x5A);
    return s;
}

struct Meter {
    ServerLink link{HdlcAddress::server(1, 6484)};
    Bytes ctos;
    const Bytes stoc = Bytes(16, 0xA5);

    Bytes answer(const Bytes& wire)
    {
        HdlcFrame f;
        std::size_t consumed = 0;
        (void)parse_frame(wire, 0, f, consumed);
        std::vector<Bytes> out;
        Bytes apdu;
        if (link.handle_frame(f, out, apdu) == ServerEvent::Apdu)
            serve(apdu, out);
        Bytes joined;
        for (const Bytes& o : out)
            joined.insert(joined.end(), o.begin(), o.end());
        return joined;
    }

    void serve(const Bytes& apdu, std::vector<Bytes>& out)
    {
        if (apdu[0] == 0x60) {
            AarqInfo q;
            (void)parse_aarq(apdu, q);
            ctos = q.calling_value;
            AareParameters p;
            p.diagnostic = 14;
            p.mechanism = Authentication::High;
            p.responding_value = stoc;
            p.initiate.conformance = 0x001E5D;
            p.initiate.max_pdu = 0x0400;
            link.send_apdu(build_aare(p), out);
            return;
        }
        ServerRequest r;
        (void)parse_request(apdu, r);
        if (r.kind == RequestKind::ActionNormal) {
            Bytes f;
            (void)hls_function(Authentication::High, poll_settings().password, ctos, f);
            const Value ret = Value::octet_string(f);
            link.send_apdu(build_action_response(r.invoke_id, 0, &ret), out);
        } else if (r.target.index == 3) {
            std::vector<Value> cols;
            for (const CaptureObject& c : hour_columns())
                cols.push_back(Value::structure({Value::uint16(c.class_id),
                                                 Value::octet_string(Bytes(c.logical_name.bytes.begin(), c.logical_name.bytes.end())),
                                                 Value::int8(c.attribute_index), Value::uint16(c.data_index)}));
            link.send_apdu(build_get_response(r.invoke_id, Value::array(cols)), out);
        } else if (r.target.index == 7) {
            link.send_apdu(build_get_response(r.invoke_id, Value::uint32(8760)), out);
        } else {
            link.send_apdu(build_get_response(r.invoke_id, hour_rows(2)), out);
        }
    }
};

// One poll from the client's side; `answers` holds (or records) what the meter sent for each step.
bool poll(std::vector<Bytes>& answers, Meter* meter)
{
    std::size_t step = 0;
    auto ask = [&](const Bytes& request) {
        if (meter)
            answers.push_back(meter->answer(request));
        return answers.at(step++);
    };
    ClientSession session(poll_settings());
    Reply reply;
    auto run = [&](const Frames& frames) {
        reply.clear();
        for (const Bytes& f : frames) {
            Bytes rx = ask(f);
            if (session.receive(rx, reply) != 0)
                return false;
        }
        return true;
    };
    if (!run({session.snrm_request()}) || session.parse_ua(reply) != 0)
        return false;
    session.link().set_max_info_tx(110);
    session.link().set_max_info_rx(110);
    Frames frames;
    if (session.aarq_request(frames) != 0 || !run(frames) || session.parse_aare(reply) != 0)
        return false;
    if (session.hls_pass3_request(frames) != 0 || !run(frames) || session.parse_hls_pass4(reply) != 0)
        return false;
    ProfileGenericObject* profile =
        static_cast<ProfileGenericObject*>(session.objects().add(create_object(7, "1.0.99.1.0.255")));
    if (session.get_request(*profile, 3, frames) != 0 || !run(frames) || session.update_object(*profile, 3, reply) != 0)
        return false;
    if (session.get_request(*profile, 7, frames) != 0 || !run(frames) || session.update_object(*profile, 7, reply) != 0)
        return false;
    const EntrySelector last_two = EntrySelector::from_count(profile->entries_in_use() - 1, 2);
    if (session.get_request(*profile, 2, last_two, frames) != 0 || !run(frames))
        return false;
    if (session.update_object(*profile, 2, std::move(reply)) != 0 || profile->buffer().size() != 2)
        return false;
    return run({session.disconnect_request()});
}

void BM_HourlyPollExchange(benchmark::State& state)
{
    std::vector<Bytes> answers;
    Meter meter;
    if (!poll(answers, &meter)) {
        state.SkipWithError("recording the meter's answers failed");
        return;
    }
    for (auto _ : state) {
        if (!poll(answers, nullptr))
            state.SkipWithError("poll failed");
    }
}
BENCHMARK(BM_HourlyPollExchange)->Unit(benchmark::kMicrosecond);

}  // namespace

// One ciphered request and its answer (authenticated encryption, a GET of the clock and a 100-byte
// answer) as a session handles them. kept:1 keeps the key's cipher contexts from APDU to APDU, as
// the session does; kept:0 sets them up for every APDU (a fresh copy of the keys each time).
void BM_CipheredRequestAndAnswer(benchmark::State& state)
{
    const bool kept = state.range(0) != 0;
    CipherKeys keys;
    (void)SecretKey::from_hex("000102030405060708090A0B0C0D0E0F", keys.block_cipher_key);
    (void)SecretKey::from_hex("D0D1D2D3D4D5D6D7D8D9DADBDCDDDEDF", keys.authentication_key);
    const Bytes client{0x4B, 0x4B, 0x4B, 0, 0, 0, 0, 1};
    const Bytes meter{0x53, 0x49, 0x4D, 0, 0x01, 0xD9, 0x0A, 0x42};
    const Bytes request{0xC0, 0x01, 0xC1, 0x00, 0x08, 0x00, 0x00, 0x01, 0x00, 0x00, 0xFF, 0x02, 0x00};
    Bytes answer(100, 0x5A);
    answer[0] = 0xC4;
    uint32_t counter = 1;
    Bytes wire, plain;
    SecurityHeader h;
    for (auto _ : state) {
        const CipherKeys fresh_request = keys;
        const CipherKeys& for_request = kept ? keys : fresh_request;
        if (protect_content(for_request, client, SecurityHeader{0x30, counter}, request, wire) != Ok ||
            unprotect_content(for_request, client, wire, h, plain) != Ok) {
            state.SkipWithError("request failed");
            return;
        }
        const CipherKeys fresh_answer = keys;
        const CipherKeys& for_answer = kept ? keys : fresh_answer;
        if (protect_content(for_answer, meter, SecurityHeader{0x30, counter}, answer, wire) != Ok ||
            unprotect_content(for_answer, meter, wire, h, plain) != Ok) {
            state.SkipWithError("answer failed");
            return;
        }
        ++counter;
        benchmark::DoNotOptimize(plain.data());
    }
}
BENCHMARK(BM_CipheredRequestAndAnswer)->ArgName("kept")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
