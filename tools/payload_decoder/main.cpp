// payload_decoder: prints what a Varnok5 uplink or payload carries.
#include "uplink_text.h"

#include <cstring>
#include <iostream>
#include <string>

namespace {
const char kUsage[] =
    "usage: payload_decoder [TEXT...]\n"
    "  TEXT  a JSON uplink message as the service publishes it, or a payload in hex\n"
    "        (\"4F0001010000000E65E1ED700E\"). Without TEXT, one per line is read from standard input.\n"
    "Prints kind, index, time and the OBIS/value pairs or event fields. Exit status 1 when any\n"
    "input could not be decoded.\n";

bool decode_one(const std::string& text)
{
    UplinkInput input;
    std::string error;
    if (!read_uplink_or_hex(text, input, error)) {
        std::cout << "error: " << error << "\n";
        return false;
    }
    std::string description;
    const bool ok = describe_uplink(input, description);
    std::cout << description;
    return ok;
}
} // namespace

int main(int argc, char** argv)
{
    bool all_ok = true;
    bool first = true;
    auto run = [&](const std::string& text) {
        if (!first)
            std::cout << "\n";
        first = false;
        all_ok = decode_one(text) && all_ok;
    };
    if (argc > 1) {
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
                std::cout << kUsage;
                return 0;
            }
        }
        for (int i = 1; i < argc; ++i)
            run(argv[i]);
    } else {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos)
                continue;
            run(line);
        }
    }
    return all_ok ? 0 : 1;
}
