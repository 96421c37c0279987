#pragma once
// Faults a meter can be told to show, and the window of frames (or associations, or method
// calls) they hit. Ordinals count from 1 and restart with every connection.
#include <cstdint>
#include <string>

namespace sim {

enum class FaultKind {
    NoAnswer,        // the frame is never sent
    Delay,           // the frame is sent after delay_ms
    Drop,            // the connection is closed instead of sending the frame
    Garbage,         // random bytes instead of the frame
    CorruptFcs,      // the frame with a wrong FCS
    Truncate,        // only the first half of the frame
    RefusePassword,  // associations fail authentication whatever the password
    RejectMethod     // method calls answered with action result `result`
};

struct FaultSpec {
    FaultKind kind = FaultKind::NoAnswer;
    uint32_t from = 1;
    uint32_t count = 0;  // 0: every one from `from` on
    double probability = 1.0;
    uint32_t delay_ms = 1000;
    uint8_t result = 3;  // read-write-denied

    bool hits_frames() const { return kind != FaultKind::RefusePassword && kind != FaultKind::RejectMethod; }
    bool in_window(uint32_t ordinal) const { return ordinal >= from && (count == 0 || ordinal - from < count); }
};

const char* fault_name(FaultKind kind);
[[nodiscard]] bool fault_kind_from_name(const std::string& name, FaultKind& out);
// "kind[,from=N][,count=N][,probability=P][,delay_ms=N][,result=N]"
[[nodiscard]] bool parse_fault(const std::string& text, FaultSpec& out, std::string& error);

}  // namespace sim
