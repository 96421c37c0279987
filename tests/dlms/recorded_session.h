#pragma once
// Reads a recorded session of vectors/: the header lines (keys, titles, challenges) and every
// frame with the comment lines written above it.
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "dlms/bytes.h"
#include "dlms/hdlc_frame.h"
#include "test_util.h"

namespace dlms_test {

struct RecordedFrame {
    std::string title;    // the "## ..." line above it
    bool from_client = false;
    dlms::Bytes frame;    // whole HDLC frame with flags
    std::vector<std::string> comments;

    // Hex after "decrypted:" in the comments; empty when the frame carries nothing ciphered.
    dlms::Bytes decrypted() const
    {
        for (const std::string& c : comments) {
            const auto at = c.find("decrypted:");
            if (at != std::string::npos)
                return hex(c.substr(at + 10));
        }
        return {};
    }
    // The APDU: the information field without the LLC header.
    dlms::Bytes apdu() const
    {
        dlms::HdlcFrame f;
        std::size_t used = 0;
        if (dlms::parse_frame(frame, 0, f, used) != dlms::ParseStatus::Frame || f.info.size() < 3)
            return {};
        return dlms::Bytes(f.info.begin() + 3, f.info.end());
    }
};

struct RecordedSession {
    std::vector<std::string> header;  // comment lines before the first section
    std::vector<RecordedFrame> frames;

    // The hex that follows `label` in the header, up to the next '.' or '(' (or the line's end).
    dlms::Bytes header_hex(const std::string& label) const
    {
        for (const std::string& line : header) {
            const auto at = line.find(label);
            if (at == std::string::npos)
                continue;
            const auto from = at + label.size();
            const auto to = line.find_first_of(".(", from);
            return hex(line.substr(from, to == std::string::npos ? std::string::npos : to - from));
        }
        throw std::runtime_error("no header line with " + label);
    }
    const RecordedFrame& frame(const std::string& title_part, bool from_client, int nth = 0) const
    {
        for (const RecordedFrame& f : frames)
            if (f.from_client == from_client && f.title.find(title_part) != std::string::npos && nth-- == 0)
                return f;
        throw std::runtime_error("no recorded frame " + title_part);
    }
};

inline RecordedSession read_recorded_session(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    RecordedSession s;
    std::string line, title;
    std::vector<std::string> comments;
    bool in_sections = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) {
            in_sections = true;
            title = line.substr(3);
            comments.clear();
        } else if (line.rfind("#", 0) == 0) {
            (in_sections ? comments : s.header).push_back(line);
        } else if (line.rfind("TX:", 0) == 0 || line.rfind("RX:", 0) == 0) {
            RecordedFrame f;
            f.title = title;
            f.from_client = line[0] == 'T';
            f.frame = hex(line.substr(3));
            f.comments = comments;
            s.frames.push_back(std::move(f));
            comments.clear();
        }
    }
    return s;
}

inline const RecordedSession& gmac_session()
{
    static const RecordedSession s = read_recorded_session(std::string(DLMS_VECTORS_DIR) + "/hls-gmac-suite0-session.txt");
    return s;
}

}  // namespace dlms_test
