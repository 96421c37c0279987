#include "sim_faults.h"

#include <cstdlib>
#include <sstream>

namespace sim {

namespace {

struct Name {
    FaultKind kind;
    const char* text;
};

constexpr Name kNames[] = {
    {FaultKind::NoAnswer, "no_answer"},     {FaultKind::Delay, "delay"},
    {FaultKind::Drop, "drop"},              {FaultKind::Garbage, "garbage"},
    {FaultKind::CorruptFcs, "corrupt_fcs"}, {FaultKind::Truncate, "truncate"},
    {FaultKind::RefusePassword, "refuse_password"}, {FaultKind::RejectMethod, "reject_method"},
    {FaultKind::TrailingBytes, "trailing_bytes"},   {FaultKind::CountPlusOne, "count_plus_one"},
    {FaultKind::OddCaptureTimes, "odd_capture_times"}, {FaultKind::SmallBlocks, "small_blocks"},
    {FaultKind::SmallSegments, "small_segments"},
};

bool to_unsigned(const std::string& text, uint64_t max, uint64_t& out)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 10)
        return false;
    out = std::strtoull(text.c_str(), nullptr, 10);
    return out <= max;
}

}  // namespace

const char* fault_name(FaultKind kind)
{
    for (const Name& n : kNames)
        if (n.kind == kind)
            return n.text;
    return "unknown";
}

std::string fault_names()
{
    std::string out;
    for (const Name& n : kNames)
        out += (out.empty() ? "" : ", ") + std::string(n.text);
    return out;
}

bool fault_kind_from_name(const std::string& name, FaultKind& out)
{
    for (const Name& n : kNames) {
        if (name == n.text) {
            out = n.kind;
            return true;
        }
    }
    return false;
}

bool parse_fault(const std::string& text, FaultSpec& out, std::string& error)
{
    std::istringstream in(text);
    std::string part;
    FaultSpec f;
    bool first = true;
    while (std::getline(in, part, ',')) {
        if (first) {
            first = false;
            if (!fault_kind_from_name(part, f.kind)) {
                error = "unknown fault \"" + part + "\"";
                return false;
            }
            continue;
        }
        const auto eq = part.find('=');
        const std::string key = part.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : part.substr(eq + 1);
        uint64_t n = 0;
        if (key == "probability") {
            char* end = nullptr;
            const double p = std::strtod(value.c_str(), &end);
            if (value.empty() || *end != '\0' || !(p >= 0.0 && p <= 1.0)) {
                error = "probability must lie in 0..1";
                return false;
            }
            f.probability = p;
        } else if (key == "from" && to_unsigned(value, 0xFFFFFFFFu, n) && n >= 1) {
            f.from = static_cast<uint32_t>(n);
        } else if (key == "count" && to_unsigned(value, 0xFFFFFFFFu, n)) {
            f.count = static_cast<uint32_t>(n);
        } else if (key == "delay_ms" && to_unsigned(value, 3600000u, n)) {
            f.delay_ms = static_cast<uint32_t>(n);
        } else if (key == "result" && to_unsigned(value, 255u, n) && n >= 1) {
            f.result = static_cast<uint8_t>(n);
        } else {
            error = "bad fault parameter \"" + part + "\"";
            return false;
        }
    }
    if (first) {
        error = "empty fault";
        return false;
    }
    out = f;
    return true;
}

}  // namespace sim
