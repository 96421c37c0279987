// Feeds arbitrary bytes to the read positions file parser. Besides crashes it checks that whatever
// the parser accepts is written back to a file that parses to the same positions.
#include "read_position_file.h"

#include <QtGlobal>

#include <cstdint>
#include <cstdlib>

namespace {
void drop_qt_messages(QtMsgType, const QMessageLogContext&, const QString&) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (qInstallMessageHandler(drop_qt_messages), true);
    (void)quiet;
    const QByteArray content(reinterpret_cast<const char*>(data), static_cast<int>(size));
    std::vector<std::string> problems;
    const ReadPositions positions = parse_read_positions(content, &problems);
    std::vector<std::string> again_problems;
    const ReadPositions again = parse_read_positions(serialize_read_positions(positions), &again_problems);
    if (again != positions || !again_problems.empty())
        std::abort();
    return 0;
}
