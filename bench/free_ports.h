// Ports for many meters of a simulator at once, from a range, skipping those in use.
#pragma once

#include <QString>
#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace bench {

// `count` ports from `range` ("first-last") that can be bound on `ip` (a loopback address) now;
// empty when the range is malformed or holds fewer.
inline std::vector<int> free_ports(const QString& range, int count, const char* ip = "127.0.0.1")
{
    const QStringList ends = range.split('-');
    std::vector<int> ports;
    if (ends.size() != 2)
        return ports;
    for (int port = ends[0].toInt(); port > 0 && port <= ends[1].toInt() && port < 65536
                                     && static_cast<int>(ports.size()) < count;
         ++port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, ip, &address.sin_addr);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            ports.push_back(port);
        if (fd >= 0)
            ::close(fd);
    }
    if (static_cast<int>(ports.size()) < count)
        ports.clear();
    return ports;
}

} // namespace bench
