#pragma once

// The one way a test waits: on a condition, with a deadline, the event loop
// running meanwhile. Qt Core only, so that the broker's benchmark can use it.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QThread>
#include <functional>

// Runs the event loop (deferred deletions included) until condition() holds
// or timeoutMs has passed; returns whether it holds.
inline bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 5000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(5);
    }
    return true;
}
