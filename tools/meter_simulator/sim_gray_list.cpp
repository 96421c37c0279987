#include "sim_gray_list.h"

#include <QDomDocument>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

bool write_gray_list(const QString& path, const std::vector<GrayListEntry>& entries, QString& error)
{
    QDomDocument doc(QStringLiteral("gray_list_meters"));
    QDomElement root = doc.createElement(QStringLiteral("gray_list_meters"));
    doc.appendChild(root);
    for (const GrayListEntry& e : entries) {
        QDomElement m = doc.createElement(QStringLiteral("meter"));
        m.setAttribute(QStringLiteral("meter_id"), QString::number(e.meter_id));
        m.setAttribute(QStringLiteral("password"), e.password);
        m.setAttribute(QStringLiteral("meter_address"), QString::number(e.meter_address));
        m.setAttribute(QStringLiteral("ip"), e.ip);
        m.setAttribute(QStringLiteral("port"), QString::number(e.port));
        const std::pair<const char*, const QString*> optional[] = {
            {"auth", &e.auth}, {"security", &e.security}, {"block_cipher_key", &e.block_cipher_key},
            {"authentication_key", &e.authentication_key}, {"master_key", &e.master_key}};
        for (const auto& o : optional)
            if (!o.second->isEmpty())
                m.setAttribute(QString::fromLatin1(o.first), *o.second);
        if (e.serial) {
            m.setAttribute(QStringLiteral("channel"), QStringLiteral("rs485"));
            m.setAttribute(QStringLiteral("baud"), QString::number(e.baud));
            m.setAttribute(QStringLiteral("parity"), e.parity);
            m.setAttribute(QStringLiteral("stop_bits"), QString::number(e.stop_bits));
        } else if (e.inbound) {
            m.setAttribute(QStringLiteral("channel"), QStringLiteral("inbound"));
            if (e.wrapper)
                m.setAttribute(QStringLiteral("framing"), QStringLiteral("wrapper"));
        } else if (e.wrapper) {
            m.setAttribute(QStringLiteral("channel"), QStringLiteral("wrapper"));
        }
        root.appendChild(m);
    }
    const QByteArray text = doc.toByteArray(1);

    // The mode is set at creation, and again for a file that existed with a wider one.
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = QStringLiteral("cannot write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    while (ok && done < static_cast<std::size_t>(text.size())) {
        const ssize_t n = ::write(fd, text.constData() + done, static_cast<std::size_t>(text.size()) - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    const int saved = errno;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        error = QStringLiteral("cannot write %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(saved)));
        return false;
    }
    return true;
}

}  // namespace sim
