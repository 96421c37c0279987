#pragma once
#include <stdexcept>
#include <string>

#include "dlms/bytes.h"

namespace dlms_test {

// Hex text from the notes or the recorded vectors, spaces allowed.
inline dlms::Bytes hex(const std::string& text)
{
    dlms::Bytes out;
    if (!dlms::from_hex(text, out))
        throw std::invalid_argument("bad hex in test: " + text);
    return out;
}

}  // namespace dlms_test
