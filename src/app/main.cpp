#include "command_line.h"
#include "config_check.h"
#include "debug_lines.h"
#include "epoll_event_dispatcher.h"
#include "legacy_import.h"
#include "logger.h"
#include "outbox_settings.h"
#include "read_position_settings.h"
#include "service.h"
#include "service_db.h"
#include "single_instance.h"
#include "stop_signals.h"
#include "version.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QTextStream>

#include <easylogging++.h>

int main(int argc, char* argv[])
{
    // Qt's own event dispatcher instead of GLib's: nothing here needs GLib's main loop, and it
    // costs a fifth less CPU per meter polled (measured by the fleet benchmark).
    if (qEnvironmentVariableIsEmpty("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    // The main thread's loop waits on epoll: a pass costs what is ready, not every socket open.
    QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("spodes_to_varnok5"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("localhost"));
    QCoreApplication::setApplicationName(kApplicationName);
    QCoreApplication::setApplicationVersion(kApplicationVersion);

    // Answered before the single-instance guard: asking for the version or checking a
    // configuration must work while the service runs.
    QTextStream out(stdout);
    QTextStream err(stderr);
    const CommandLine command_line = parse_command_line(QCoreApplication::arguments().mid(1));
    switch (command_line.action) {
    case CommandLine::Action::Error:
        err << "spodes_to_varnok5: " << command_line.error << "\n\n" << usage_text();
        return 2;
    case CommandLine::Action::Help:
        out << usage_text();
        return 0;
    case CommandLine::Action::Version:
        out << "spodes_to_varnok5 " << full_version_text() << "\ncommit " << build_commit() << '\n';
        return 0;
    case CommandLine::Action::CheckConfig:
    case CommandLine::Action::Run:
        break;
    }
    if (!command_line.workdir.isEmpty() && !QDir::setCurrent(command_line.workdir)) {
        err << "spodes_to_varnok5: cannot work in " << command_line.workdir << '\n';
        return 1;
    }
    if (command_line.action == CommandLine::Action::CheckConfig)
        return check_config(command_line.check_dir.isEmpty() ? QDir::currentPath() : command_line.check_dir, out);

    SingleInstanceGuard guard;
    if (!guard.acquire()) {
        qDebug() << "Spodes to varnok5 already running. Exit...";
        return 1;
    }

    // Debug lines (every frame, script and alarm) are off in service; QT_LOGGING_RULES="*.debug=true"
    // in the environment wins over this and switches them on.
    switch_off_debug_lines();
    configure_logger();
    // Handlers first: the banner tells a supervisor (and the tests) that a stop signal from now on
    // ends the service cleanly.
    StopSignals stop_signals;
    QCoreApplication::setApplicationVersion(full_version_text());
    CLOG(INFO, "default") << "SPODES_TO_VARNOK5. Version:" << full_version_text();
    if (!guard.problem().isEmpty())
        CLOG(WARNING, "default") << "Single-instance segment not held, a second instance would not be stopped:"
                                 << guard.problem().toStdString();

    // The database holds what must survive a restart; without it the service would lose rows, so it
    // does not start. A damaged file was already set aside by open().
    auto db = std::make_shared<ServiceDb>();
    if (db->open() != ServiceDb::Status::Ok) {
        CLOG(ERROR, "default") << "Database." << db->error().toStdString() << ". Service not started";
        return 1;
    }
    import_legacy_files(*db, OutboxSettings::read().file, ReadPositionSettings::read().file);

    int status = 0;
    {
        Service service(db);
        service.start();
        status = QCoreApplication::exec();
    }
    CLOG(INFO, "default") << "Stopped";
    return status;
}
