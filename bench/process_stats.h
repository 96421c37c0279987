// What /proc says about another process: CPU time, memory, bytes written.
#pragma once

#include "bench_files.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <unistd.h>

namespace bench {

// utime + stime of a process, seconds (0 once it is gone).
inline double cpu_seconds(qint64 pid)
{
    const QByteArray stat = read_file(QStringLiteral("/proc/%1/stat").arg(pid));
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return 0;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (fields[11].toDouble() + fields[12].toDouble()) / ticks;
}

// Bytes the process caused to be written to disk (/proc/<pid>/io write_bytes), in MB.
inline double written_mb(qint64 pid)
{
    for (const QByteArray& line : read_file(QStringLiteral("/proc/%1/io").arg(pid)).split('\n')) {
        if (line.startsWith("write_bytes:"))
            return line.mid(12).trimmed().toDouble() / 1e6;
    }
    return 0;
}

// A memory line of /proc/<pid>/status ("VmHWM:" the peak, "VmRSS:" now), in MB.
inline double status_mb(qint64 pid, const QByteArray& field)
{
    for (const QByteArray& line : read_file(QStringLiteral("/proc/%1/status").arg(pid)).split('\n')) {
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

inline double peak_rss_mb(qint64 pid) { return status_mb(pid, "VmHWM:"); }
inline double rss_mb(qint64 pid) { return status_mb(pid, "VmRSS:"); }

} // namespace bench
