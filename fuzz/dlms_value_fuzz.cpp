// A-XDR values from a meter: decode, render, re-encode, and store into every model object.
#include <cstdlib>

#include "dlms/cosem_clock.h"
#include "dlms/cosem_data.h"
#include "dlms/cosem_disconnect_control.h"
#include "dlms/cosem_profile_generic.h"
#include "dlms/value_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const dlms::Bytes in(data, data + size);
    dlms::Value v;
    if (dlms::decode_value(in, v) != 0)
        return 0;
    // Encoding is canonical: whatever decodes, its encoding decodes and encodes to itself.
    const dlms::Bytes once = dlms::encode_value(v);
    dlms::Value w;
    if (dlms::decode_value(once, w) != 0 || dlms::encode_value(w) != once)
        std::abort();
    (void)v.to_string();

    dlms::ProfileGenericObject profile(dlms::Obis(1, 0, 99, 1, 0, 255));
    profile.set_capture_objects({dlms::CaptureObject{8, dlms::Obis(0, 0, 1, 0, 0, 255), 2, 0},
                                 dlms::CaptureObject{3, dlms::Obis(1, 0, 1, 8, 0, 255), 2, 0}});
    for (int index = 1; index <= 9; ++index)
        (void)profile.set_attribute(index, v);
    for (const auto& row : profile.buffer())
        (void)dlms::ProfileGenericObject::row_texts(row);
    dlms::ClockObject clock;
    dlms::RegisterObject reg(dlms::Obis(1, 0, 1, 8, 0, 255));
    dlms::DisconnectControlObject relay;
    for (int index = 1; index <= 4; ++index) {
        (void)clock.set_attribute(index, v);
        (void)reg.set_attribute(index, v);
        (void)relay.set_attribute(index, v);
    }
    (void)clock.time().to_string();

    const dlms::DataType targets[] = {dlms::DataType::Int8, dlms::DataType::UInt64, dlms::DataType::Float32,
                                      dlms::DataType::VisibleString};
    for (dlms::DataType t : targets) {
        dlms::Value c = v;
        (void)c.change_type(t);
        (void)c.to_string();
    }
    return 0;
}
