#include "sim_signals.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

namespace {

int g_pipe[2] = {-1, -1};

// Only async-signal-safe work here: hand the signal number to the event loop.
void handler(int signo)
{
    const char c = static_cast<char>(signo);
    const ssize_t n = ::write(g_pipe[1], &c, 1);
    (void)n;
}

}  // namespace

SignalWatcher::SignalWatcher(QObject* parent) : QObject(parent)
{
    if (g_pipe[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pipe) != 0)
        return;
    ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2})
        ::sigaction(s, &sa, nullptr);
    notifier_ = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &SignalWatcher::on_signal);
}

SignalWatcher::~SignalWatcher()
{
    if (notifier_ == nullptr)
        return;
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2})
        ::sigaction(s, &sa, nullptr);
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void SignalWatcher::on_signal()
{
    char c = 0;
    if (::read(g_pipe[0], &c, 1) != 1)
        return;
    if (c == SIGUSR1)
        emit report_requested();
    else if (c == SIGUSR2)
        emit event_logs_requested();
    else
        emit quit_requested();
}

}  // namespace sim
