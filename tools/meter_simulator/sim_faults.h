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
    RejectMethod,    // method calls answered with action result `result`
    // Quirks of real meter firmware; ordinals count GET answers.
    TrailingBytes,   // a complete value followed by more bytes (an array's last entry once more)
    CountPlusOne,    // an array that declares one entry more than it carries
    OddCaptureTimes, // capture times with unspecified fields, a deviation of +180 and status 0x80
    SmallBlocks,     // the answer in data blocks of 8 bytes
    SmallSegments    // the answer in HDLC segments of 16 bytes, one per RR
};

struct FaultSpec {
    FaultKind kind = FaultKind::NoAnswer;
    uint32_t from = 1;
    uint32_t count = 0;  // 0: every one from `from` on
    double probability = 1.0;
    uint32_t delay_ms = 1000;
    uint8_t result = 3;  // read-write-denied

    bool hits_frames() const { return kind <= FaultKind::Truncate; }
    bool hits_answers() const { return kind >= FaultKind::TrailingBytes; }
    bool in_window(uint32_t ordinal) const { return ordinal >= from && (count == 0 || ordinal - from < count); }
};

const char* fault_name(FaultKind kind);
std::string fault_names();  // every kind, comma-separated, for the help text
[[nodiscard]] bool fault_kind_from_name(const std::string& name, FaultKind& out);
// "kind[,from=N][,count=N][,probability=P][,delay_ms=N][,result=N]"
[[nodiscard]] bool parse_fault(const std::string& text, FaultSpec& out, std::string& error);

}  // namespace sim
