#pragma once
#include <QString>

// The URL with the password of its user-info part replaced by "****", for log lines.
QString mask_url_password(const QString& url);
