#include "logger/finetimer.h"

#include <QWinEventNotifier>
#include <algorithm>
#include <windows.h>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

FineTimer::FineTimer(QObject *parent) : QObject(parent)
{
    // The high-resolution kind where the system has it (Windows 10 1803 on);
    // the ordinary one keeps the delays, with the system's tick.
    HANDLE timer = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                            TIMER_ALL_ACCESS);
    if (!timer)
        timer = ::CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    m_timer = timer;
    if (timer) {
        m_notifier = new QWinEventNotifier(timer, this);
        connect(m_notifier, &QWinEventNotifier::activated, this, &FineTimer::fire);
    }
}

FineTimer::~FineTimer()
{
    delete m_notifier;
    if (m_timer)
        ::CloseHandle(m_timer);
}

void FineTimer::start(qint64 ns)
{
    m_active = true;
    if (!m_timer) {
        QMetaObject::invokeMethod(this, &FineTimer::fire, Qt::QueuedConnection);
        return;
    }
    LARGE_INTEGER due;
    // Relative, in units of 100 ns; zero would fire at once, which is fine.
    due.QuadPart = -std::max<qint64>(ns / 100, 1);
    ::SetWaitableTimer(m_timer, &due, 0, nullptr, nullptr, FALSE);
}

void FineTimer::stop()
{
    m_active = false;
    if (m_timer)
        ::CancelWaitableTimer(m_timer);
}

void FineTimer::fire()
{
    if (!m_active)
        return;
    m_active = false;
    emit timeout();
}
