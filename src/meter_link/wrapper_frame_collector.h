#pragma once
// Cuts a TCP byte stream into wrapper frames (8-byte header and APDU). A header with a wrong
// version, no APDU or an APDU above the negotiated size is refused: the wrapper has no flag to
// resynchronise on.
#include "frame_collector.h"

#include "dlms/wrapper_frame.h"

class WrapperFrameCollector : public FrameCollector {
public:
    explicit WrapperFrameCollector(std::size_t max_apdu) : framer_(max_apdu) {}

    void append(const QByteArray& bytes) override;
    Next take(QByteArray& frame) override;
    void clear() override { framer_.clear(); }
    int buffered() const override { return static_cast<int>(framer_.buffered()); }
    QString refusal() const override;
    void set_apdu_limit(std::size_t limit) override { framer_.set_max_apdu(limit); }

private:
    dlms::WrapperFramer framer_;
};
