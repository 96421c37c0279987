// meter_simulator: a fleet of simulated SPODES meters for the service, tests and field engineers.
#include "epoll_event_dispatcher.h"

#include <QCoreApplication>
#include <easylogging++.h>

#include <cstdio>
#include <sys/resource.h>

#include "sim_log.h"
#include "sim_signals.h"
#include "sim_simulator.h"

namespace {
constexpr rlim_t kWantedDescriptors = 262144;
} // namespace

int main(int argc, char** argv)
{
    // Every meter listens on a socket of its own: a loop that polled them all on every pass would
    // cost as much as the fleet is large.
    QCoreApplication::setEventDispatcher(new EpollEventDispatcher);
    QCoreApplication app(argc, argv);
    el::Loggers::addFlag(el::LoggingFlag::AutoSpacing);
    el::Loggers::addFlag(el::LoggingFlag::ColoredTerminalOutput);

    sim::SimulatorConfig config;
    QString error;
    bool help = false;
    if (!sim::configure_from_command_line(app.arguments(), config, error, help)) {
        std::fprintf(stderr, "meter_simulator: %s\n", qPrintable(error));
        return 2;
    }
    if (help) {
        std::printf("%s", qPrintable(error));
        return 0;
    }
    sim::log::set_level(config.log_level);

    // One listening socket per meter: a thousand meters need more descriptors than the usual soft limit.
    // Tens of thousands of meters need more than a usual hard limit too: raised when allowed.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max < kWantedDescriptors) {
        const rlimit wanted{kWantedDescriptors, kWantedDescriptors};
        if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0)
            ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }

    sim::Simulator simulator(config);
    if (!simulator.start(error)) {
        sim::log::warning_line("meter_simulator: " + error.toStdString());
        return 1;
    }
    sim::SignalWatcher signals_;
    QObject::connect(&signals_, &sim::SignalWatcher::report_requested, &simulator, &sim::Simulator::log_report);
    QObject::connect(&signals_, &sim::SignalWatcher::event_logs_requested, &simulator,
                     &sim::Simulator::write_event_logs);
    QObject::connect(&signals_, &sim::SignalWatcher::quit_requested, &app, [&simulator]() {
        simulator.log_report();
        QCoreApplication::quit();
    });
    return app.exec();
}
