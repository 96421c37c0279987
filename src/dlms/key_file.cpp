#include "dlms/key_file.h"

namespace dlms {
namespace {

std::string trimmed(const std::string& s)
{
    const char* space = " \t\r\n";
    const std::size_t first = s.find_first_not_of(space);
    if (first == std::string::npos)
        return std::string();
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

}  // namespace

bool parse_key_file(const std::string& text, KeyFileKeys& out, std::string& error)
{
    std::size_t start = 0;
    int line_no = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        ++line_no;
        const std::string line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t eq = line.find('=');
        const std::string name = eq == std::string::npos ? std::string() : trimmed(line.substr(0, eq));
        SecretKey* key = name == "block_cipher_key"     ? &out.block_cipher_key
                         : name == "authentication_key" ? &out.authentication_key
                         : name == "master_key"         ? &out.master_key
                                                        : nullptr;
        if (key == nullptr) {
            error = "line " + std::to_string(line_no)
                + ": expected block_cipher_key=, authentication_key= or master_key=";
            return false;
        }
        if (!SecretKey::from_hex(trimmed(line.substr(eq + 1)), *key)) {
            error = "line " + std::to_string(line_no) + ": " + name + " needs 32 hex digits";
            return false;
        }
    }
    return true;
}

}  // namespace dlms
