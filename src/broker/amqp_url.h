#pragma once
// The parts of an AMQP URL that a connection needs.
#include <QString>

#include <string>

struct AmqpEndpoint {
    std::string host;
    int port = 5672;
    bool tls = false;
    std::string user;
    std::string password;
    std::string vhost;
};

// Parses "amqp[s]://[user[:password]@]host[:port][/vhost]" with percent-decoding; defaults as
// librabbitmq gives them (guest/guest, port 5672 or 5671, vhost "/"). False on a malformed URL.
bool parse_amqp_url(const QString& url, AmqpEndpoint& endpoint);
