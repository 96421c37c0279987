#include "wrapper_frame_collector.h"

void WrapperFrameCollector::append(const QByteArray& bytes)
{
    framer_.feed(reinterpret_cast<const uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size()));
}

FrameCollector::Next WrapperFrameCollector::take(QByteArray& frame)
{
    dlms::WrapperFrame parsed;
    dlms::Bytes raw;
    switch (framer_.next(parsed, raw)) {
    case dlms::ParseStatus::Frame:
        frame = QByteArray(reinterpret_cast<const char*>(raw.data()), static_cast<int>(raw.size()));
        return Next::Frame;
    case dlms::ParseStatus::Discard:
        return Next::Refused;
    case dlms::ParseStatus::NeedMore:
        break;
    }
    return Next::NeedMore;
}

QString WrapperFrameCollector::refusal() const
{
    return QString::fromLatin1(dlms::wrapper_fault_text(framer_.fault()));
}
