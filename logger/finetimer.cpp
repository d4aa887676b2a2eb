/*
 * Delivers single delays through a kernel timer file that the event loop watches. start() arms the
 * file, its expiry wakes the notifier, and fire() passes it on as timeout() if the timer is still
 * active.
 */
#include "logger/finetimer.h"

#include <QSocketNotifier>
#include <algorithm>
#include <cstdint>
#include <sys/timerfd.h>
#include <unistd.h>

FineTimer::FineTimer(QObject *parent) : QObject(parent)
{
    m_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_fd >= 0) {
        m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &FineTimer::fire);
    }
}

FineTimer::~FineTimer()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void FineTimer::start(qint64 ns)
{
    m_active = true;
    if (m_fd < 0) {
        // Without a timer file the delay still ends, a little late.
        QMetaObject::invokeMethod(this, &FineTimer::fire, Qt::QueuedConnection);
        return;
    }
    itimerspec spec{};
    ns = std::max<qint64>(ns, 1); // zero would disarm it
    spec.it_value.tv_sec = time_t(ns / 1000000000);
    // 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
    spec.it_value.tv_nsec = long(ns % 1000000000);
    timerfd_settime(m_fd, 0, &spec, nullptr);
}

void FineTimer::stop()
{
    m_active = false;
    if (m_fd >= 0) {
        const itimerspec off{};
        timerfd_settime(m_fd, 0, &off, nullptr);
    }
}

void FineTimer::fire()
{
    // Reading clears the expiry; left unread, the notifier would fire again at once.
    if (m_fd >= 0) {
        uint64_t expirations = 0;
        [[maybe_unused]] auto n = ::read(m_fd, &expirations, sizeof expirations);
    }
    if (!m_active)
        return;
    // Cleared before the signal, so that a slot may call start() again.
    m_active = false;
    emit timeout();
}
