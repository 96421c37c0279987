#include "amqp_url.h"

#include <amqp.h>

#include <vector>

bool parse_amqp_url(const QString& url, AmqpEndpoint& endpoint)
{
    // amqp_parse_url decodes in place and points into the buffer it was given.
    const QByteArray utf8 = url.trimmed().toUtf8();
    std::vector<char> buffer(utf8.constData(), utf8.constData() + utf8.size() + 1);
    amqp_connection_info info;
    amqp_default_connection_info(&info);
    if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK || info.host == nullptr || *info.host == '\0')
        return false;
    if (info.port <= 0 || info.port > 65535)
        return false;
    endpoint.host = info.host;
    endpoint.port = info.port;
    endpoint.tls = info.ssl != 0;
    endpoint.user = info.user ? info.user : "";
    endpoint.password = info.password ? info.password : "";
    endpoint.vhost = info.vhost ? info.vhost : "";
    return true;
}
