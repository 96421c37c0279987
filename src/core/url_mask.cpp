#include "url_mask.h"

QString mask_url_password(const QString& url)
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
