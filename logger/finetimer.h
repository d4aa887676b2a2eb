#pragma once

#include <QObject>

#ifdef Q_OS_WIN
class QWinEventNotifier;
#else
class QSocketNotifier;
#endif

// A single-shot timer with the resolution of the system's steady clock.
// QTimer counts whole milliseconds, too coarse for the 3.5 characters of
// silence between frames, which a bus of modules pays once per module.
class FineTimer : public QObject
{
    Q_OBJECT
public:
    explicit FineTimer(QObject *parent = nullptr);
    ~FineTimer() override;

    void start(qint64 ns);
    void stop();
    bool isActive() const { return m_active; }

signals:
    void timeout();

private:
    void fire();
#ifdef Q_OS_WIN
    void *m_timer = nullptr; // a waitable timer
    QWinEventNotifier *m_notifier = nullptr;
#else
    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
#endif
    bool m_active = false;
};
