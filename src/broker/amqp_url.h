#pragma once
// The parts of an AMQP URL that a connection needs.
#include <QString>

#include <string>
#include <vector>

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

// The nodes of a broker cluster: "amqp://u:p@node1:5672/,amqp://u:p@node2:5672/". Each part that
// parses is a node, in the given order; `malformed` receives the 1-based places of the others.
std::vector<AmqpEndpoint> parse_amqp_url_list(const QString& urls, std::vector<int>& malformed);
