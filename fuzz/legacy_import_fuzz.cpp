// Feeds arbitrary bytes to the readers of the files that earlier versions left behind and the
// import reads once: the read positions text and the outbox log. The first byte picks the reader.
// Besides crashes it checks that every outbox record the reader keeps reads back whole.
#include "outbox_store.h"
#include "read_position_file.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>

#include <easylogging++.h>

#include <cstdint>
#include <cstdlib>

namespace {
void drop_qt_messages(QtMsgType, const QMessageLogContext&, const QString&) {}

void read_outbox_file(const QByteArray& content)
{
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("uplink_outbox.dat"));
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        f.write(content);
    }
    OutboxStore store(path);
    std::deque<OutboxStore::Record> live;
    if (!store.open(live))
        return;
    for (const OutboxStore::Record& r : live) {
        QByteArray key;
        QByteArray body;
        if (!store.read(r, key, body))
            std::abort(); // open() keeps only records whose frame and CRC are sound
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        qInstallMessageHandler(drop_qt_messages);
        el::Configurations silent;
        silent.setGlobally(el::ConfigurationType::Enabled, "false");
        el::Loggers::reconfigureAllLoggers(silent);
        return true;
    }();
    (void)quiet;
    if (size == 0)
        return 0;
    const QByteArray content(reinterpret_cast<const char*>(data) + 1, static_cast<int>(size - 1));
    if (data[0] & 1) {
        read_outbox_file(QByteArray("S2VOUTB1") + content);
    } else {
        std::vector<std::string> problems;
        (void)parse_read_positions(content, &problems);
    }
    return 0;
}
