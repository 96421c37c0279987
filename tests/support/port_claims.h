// Ports that the tests on this machine hand out, claimed by a lock file each until the test
// process ends. A listener the test stops and starts again (a killed simulator, a relay) leaves
// its port free for seconds; the claim keeps the tests running beside it from picking that port
// in the meantime. The kernel lets go of the locks when the process exits, however it exits.
#pragma once
#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <map>

class PortClaims {
public:
    // Claims `port` for this process; false when another test process holds it.
    static bool claim(uint16_t port)
    {
        std::map<uint16_t, int>& held = claims();
        if (held.count(port) != 0)
            return false; // handed out in this process already
        const QString dir = QDir::temp().filePath(QStringLiteral("s2v-test-ports"));
        QDir().mkpath(dir);
        const QByteArray file = QFile::encodeName(QDir(dir).filePath(QString::number(port)));
        const int fd = ::open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            return true; // no lock files here: fall back to the listen check alone
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return false;
        }
        held.emplace(port, fd);
        return true;
    }

    static void release(uint16_t port)
    {
        std::map<uint16_t, int>& held = claims();
        const auto it = held.find(port);
        if (it == held.end())
            return;
        ::close(it->second);
        held.erase(it);
    }

private:
    static std::map<uint16_t, int>& claims()
    {
        static std::map<uint16_t, int> held;
        return held;
    }
};
