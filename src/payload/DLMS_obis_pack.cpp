#include "DLMS_obis_pack.h"

extern "C" {

uint16_t OBIS_p16(const OBIS* obis)
{
    const unsigned byte0 = 0x80u | (obis->c & 0x7Fu);
    const unsigned byte1 = ((obis->d & 0x0Fu) << 4) | ((obis->a & 0x01u) << 3) | (obis->e & 0x07u);
    return static_cast<uint16_t>(byte0 | (byte1 << 8));
}

uint32_t OBIS_p32(const OBIS* obis)
{
    const uint32_t byte0 = 0x40u | ((obis->a & 0x07u) << 3) | (obis->b & 0x07u);
    return byte0 | (uint32_t(obis->c) << 8) | (uint32_t(obis->d) << 16) | (uint32_t(obis->e) << 24);
}

uint64_t OBIS_p48(const OBIS* obis)
{
    return uint64_t(obis->a & 0x3Fu) | (uint64_t(obis->b) << 8) | (uint64_t(obis->c) << 16)
        | (uint64_t(obis->d) << 24) | (uint64_t(obis->e) << 32) | (uint64_t(obis->f) << 40);
}

OBIS OBIS_up16(uint16_t packed)
{
    OBIS obis;
    const uint8_t byte0 = static_cast<uint8_t>(packed);
    const uint8_t byte1 = static_cast<uint8_t>(packed >> 8);
    if ((byte0 & 0x80u) == 0)
        return obis;
    obis.a = (byte1 >> 3) & 0x01u;
    obis.b = 0;
    obis.c = byte0 & 0x7Fu;
    obis.d = byte1 >> 4;
    obis.e = byte1 & 0x07u;
    obis.f = 255;
    return obis;
}

OBIS OBIS_up32(uint32_t packed)
{
    OBIS obis;
    const uint8_t byte0 = static_cast<uint8_t>(packed);
    if ((byte0 & 0xC0u) != 0x40u)
        return obis;
    obis.a = (byte0 >> 3) & 0x07u;
    obis.b = byte0 & 0x07u;
    obis.c = static_cast<uint8_t>(packed >> 8);
    obis.d = static_cast<uint8_t>(packed >> 16);
    obis.e = static_cast<uint8_t>(packed >> 24);
    obis.f = 255;
    return obis;
}

OBIS OBIS_up48(uint64_t packed)
{
    OBIS obis;
    const uint8_t byte0 = static_cast<uint8_t>(packed);
    if ((byte0 & 0xC0u) != 0)
        return obis;
    obis.a = byte0 & 0x3Fu;
    obis.b = static_cast<uint8_t>(packed >> 8);
    obis.c = static_cast<uint8_t>(packed >> 16);
    obis.d = static_cast<uint8_t>(packed >> 24);
    obis.e = static_cast<uint8_t>(packed >> 32);
    obis.f = static_cast<uint8_t>(packed >> 40);
    return obis;
}

bool cmp_OBIS_obj(const OBIS* x, const OBIS* y)
{
    return x->a == y->a && x->b == y->b && x->c == y->c && x->d == y->d && x->e == y->e;
}

bool cmp_full_OBIS_obj(const OBIS* x, const OBIS* y)
{
    return cmp_OBIS_obj(x, y) && x->f == y->f;
}

int VarnokAdd_OBIS(uint8_t* out, const OBIS* obis)
{
    const uint16_t p16 = OBIS_p16(obis);
    const OBIS back16 = OBIS_up16(p16);
    if (cmp_full_OBIS_obj(&back16, obis)) {
        out[0] = static_cast<uint8_t>(p16);
        out[1] = static_cast<uint8_t>(p16 >> 8);
        return 2;
    }
    const uint32_t p32 = OBIS_p32(obis);
    const OBIS back32 = OBIS_up32(p32);
    if (cmp_full_OBIS_obj(&back32, obis)) {
        for (int i = 0; i < 4; ++i)
            out[i] = static_cast<uint8_t>(p32 >> (8 * i));
        return 4;
    }
    // A is written unchanged, so a code with A >= 64 does not read back: readers take six bits.
    out[0] = obis->a;
    out[1] = obis->b;
    out[2] = obis->c;
    out[3] = obis->d;
    out[4] = obis->e;
    out[5] = obis->f;
    return 6;
}

int varnok_obis_length(uint8_t first_byte)
{
    if (first_byte & 0x80u)
        return 2;
    return (first_byte & 0x40u) ? 4 : 6;
}

int VarnokGet_OBIS(const uint8_t* in, OBIS* obis)
{
    const int length = varnok_obis_length(in[0]);
    if (length == 2) {
        *obis = OBIS_up16(static_cast<uint16_t>(in[0] | (in[1] << 8)));
    } else if (length == 4) {
        *obis = OBIS_up32(uint32_t(in[0]) | (uint32_t(in[1]) << 8) | (uint32_t(in[2]) << 16)
                          | (uint32_t(in[3]) << 24));
    } else {
        uint64_t packed = 0;
        for (int i = 0; i < 6; ++i)
            packed |= uint64_t(in[i]) << (8 * i);
        *obis = OBIS_up48(packed);
    }
    return length;
}
}
