#include "url_mask.h"

#include <QStringList>

namespace {
QString mask_one(const QString& url)
{
    // Done by hand rather than with QUrl: a malformed URL must still never leak its password.
    const int scheme_end = url.indexOf(QStringLiteral("://"));
    const int authority_start = scheme_end < 0 ? 0 : scheme_end + 3;
    int authority_end = url.indexOf(QLatin1Char('/'), authority_start);
    if (authority_end < 0)
        authority_end = url.size();
    const int at = url.lastIndexOf(QLatin1Char('@'), authority_end - 1);
    if (at < authority_start)
        return url;
    const int colon = url.indexOf(QLatin1Char(':'), authority_start);
    if (colon < 0 || colon > at)
        return url;
    return url.left(colon + 1) + QStringLiteral("****") + url.mid(at);
}
} // namespace

QString mask_url_password(const QString& url)
{
    // A broker cluster is given as several URLs separated by commas: each may carry a password.
    QStringList parts = url.split(QLatin1Char(','));
    for (QString& part : parts)
        part = mask_one(part);
    return parts.join(QLatin1Char(','));
}
