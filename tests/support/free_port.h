// A port for a program under test to listen on.
#pragma once
#include "port_claims.h"

#include <QHostAddress>
#include <QTcpServer>

#include <random>

// Free right now and below the kernel's ephemeral range (32768 and up on Linux), so that no
// outgoing connection of a test running beside this one takes it before the program under test
// binds it. A port the kernel picks for listen(0) is in that range and may be reused at once.
// Claimed for the rest of the test (see PortClaims), so another test cannot take it while the
// program under test is down.
inline quint16 free_port()
{
    std::random_device seed;
    std::mt19937 pick(seed());
    std::uniform_int_distribution<int> port(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        QTcpServer probe;
        const auto candidate = static_cast<quint16>(port(pick));
        if (!PortClaims::claim(candidate))
            continue;
        if (probe.listen(QHostAddress::Any, candidate))
            return candidate;
        PortClaims::release(candidate);
    }
    return 0;
}
