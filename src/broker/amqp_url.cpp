#include "amqp_url.h"

#include <QStringList>
#include <QUrl>

#include <amqp.h>

#include <vector>

bool parse_amqp_url(const QString& url, AmqpEndpoint& endpoint)
{
    // librabbitmq refuses a path with a second slash, yet the settings file of a new installation
    // carries "//" (and the configured virtual host replaces the URL's anyway); so the path is cut
    // off here and decoded on its own.
    const QString trimmed = url.trimmed();
    const int scheme_end = trimmed.indexOf(QStringLiteral("://"));
    const int path_start = scheme_end < 0 ? -1 : trimmed.indexOf(QLatin1Char('/'), scheme_end + 3);
    const QString authority = path_start < 0 ? trimmed : trimmed.left(path_start);

    // amqp_parse_url decodes in place and points into the buffer it was given.
    const QByteArray utf8 = authority.toUtf8();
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
    endpoint.vhost = path_start < 0 ? std::string(info.vhost)
                                    : QUrl::fromPercentEncoding(trimmed.mid(path_start + 1).toUtf8()).toStdString();
    return true;
}

std::vector<AmqpEndpoint> parse_amqp_url_list(const QString& urls, std::vector<int>& malformed)
{
    std::vector<AmqpEndpoint> endpoints;
    malformed.clear();
    const QStringList parts = urls.split(QLatin1Char(','));
    for (int i = 0; i < parts.size(); ++i) {
        AmqpEndpoint endpoint;
        if (parse_amqp_url(parts[i], endpoint))
            endpoints.push_back(endpoint);
        else
            malformed.push_back(i + 1);
    }
    return endpoints;
}
