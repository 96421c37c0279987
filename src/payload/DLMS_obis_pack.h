#pragma once
// Packed OBIS codes of the Varnok5 payloads: 2, 4 or 6 bytes, the shortest form that gives back
// all six value groups. Pure functions without state.
#include "meter_records.h"

#include <cstdint>

// Plain, unmangled symbol names; OBIS is a C++ record, so only C++ callers can use the unpackers.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" {

// 2-byte form: byte 0 = 1CCCCCCC, byte 1 = DDDD A EEE (B = 0, F = 255 implied); low byte is byte 0.
uint16_t OBIS_p16(const OBIS* obis);
// 4-byte form: byte 0 = 01 AAA BBB, then C, D, E (F = 255 implied); bits 7..0 are byte 0.
uint32_t OBIS_p32(const OBIS* obis);
// 6-byte form: A (low six bits) in bits 7..0, B..F in the next five bytes.
uint64_t OBIS_p48(const OBIS* obis);
// Unpacking gives an all-zero code when the marker bits of byte 0 do not match the form.
OBIS OBIS_up16(uint16_t packed);
OBIS OBIS_up32(uint32_t packed);
OBIS OBIS_up48(uint64_t packed);

bool cmp_OBIS_obj(const OBIS* x, const OBIS* y);      // A..E equal, F ignored
bool cmp_full_OBIS_obj(const OBIS* x, const OBIS* y); // all six equal

// Writes the packed code (the caller provides 6 bytes) and returns its length: 2, 4 or 6.
int VarnokAdd_OBIS(uint8_t* out, const OBIS* obis);
// Reads one packed code and returns the bytes consumed. The caller guarantees that the length
// announced by byte 0 (see varnok_obis_length) is available.
int VarnokGet_OBIS(const uint8_t* in, OBIS* obis);
// Length of the packed code that starts with `first_byte`.
int varnok_obis_length(uint8_t first_byte);
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
