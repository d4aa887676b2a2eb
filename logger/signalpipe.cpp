/*
 * Turns SIGINT, SIGTERM and SIGHUP into Qt signals: the handler writes the signal's number as one
 * byte into a pipe, and a socket notifier on the read end has drain() emit rotate() or stop() from
 * the event loop.
 */
#include "logger/signalpipe.h"

#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace
{
int pipeFds[2] = {-1, -1};

void onSignal(int number)
{
    // A handler may call only async-signal-safe functions: write() is one, emitting a Qt signal is
    // not.
    const char c = char(number);
    [[maybe_unused]] auto n = write(pipeFds[1], &c, 1);
}
} // namespace

SignalPipe::SignalPipe(QObject *parent) : QObject(parent)
{
    // Non-blocking, so a full pipe cannot hang the handler and drain()'s loop ends once the pipe
    // is empty.
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_notifier = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalPipe::drain);
    struct sigaction sa {
    };
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

SignalPipe::~SignalPipe()
{
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
}

void SignalPipe::drain()
{
    char buf[64];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == SIGHUP)
                emit rotate();
            else
                emit stop();
        }
    }
}
