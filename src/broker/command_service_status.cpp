// "get_service_status": how the service stands. The outbox part comes from whoever owns the outbox.
#include "handlers_commander.h"

QJsonObject HandlersCommander::service_status() const
{
    QJsonObject status;
    if (outbox_status_)
        status.insert(QStringLiteral("outbox"), outbox_status_());
    else
        status.insert(QStringLiteral("outbox"), QJsonObject{{QStringLiteral("enabled"), false}});
    return status;
}
