#pragma once
// A short digest of everything a gray-list entry says about a meter (keys included), so that a
// changed entry can be told from an unchanged one without keeping a second copy of the list.
#include "meter_records.h"

#include <array>
#include <cstdint>

using GrayEntryDigest = std::array<uint8_t, 16>;

// SHA-256 over every field, truncated to 128 bits: equal for equal entries, and for different
// entries equal only by a collision no fleet will meet. The keys cannot be read back from it.
GrayEntryDigest gray_entry_digest(const GrayListParameters& entry);
