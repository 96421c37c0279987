#include "logger.h"
#include "service.h"
#include "single_instance.h"
#include "stop_signals.h"
#include "version.h"

#include <QCoreApplication>
#include <QDebug>
#include <QLoggingCategory>

#include <easylogging++.h>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("spodes_to_varnok5"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("localhost"));
    QCoreApplication::setApplicationName(kApplicationName);
    QCoreApplication::setApplicationVersion(kApplicationVersion);

    SingleInstanceGuard guard;
    if (!guard.acquire()) {
        qDebug() << "Spodes to varnok5 already running. Exit...";
        return 1;
    }

    // Debug lines (every frame, script and alarm) are off in service; QT_LOGGING_RULES="*.debug=true"
    // in the environment wins over this and switches them on.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    configure_logger();
    QCoreApplication::setApplicationVersion(full_version_text());
    CLOG(INFO, "default") << "SPODES_TO_VARNOK5. Version:" << full_version_text();
    if (!guard.problem().isEmpty())
        CLOG(WARNING, "default") << "Single-instance segment not held, a second instance would not be stopped:"
                                 << guard.problem().toStdString();

    StopSignals stop_signals;
    int status = 0;
    {
        Service service;
        service.start();
        status = QCoreApplication::exec();
    }
    CLOG(INFO, "default") << "Stopped";
    return status;
}
