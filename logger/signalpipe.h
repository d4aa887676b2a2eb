#pragma once

#include <QObject>

class QSocketNotifier;

// SIGTERM, SIGINT and SIGHUP as signals on the event loop.
class SignalPipe : public QObject
{
    Q_OBJECT
public:
    explicit SignalPipe(QObject *parent = nullptr);
    ~SignalPipe() override;

signals:
    void stop();
    void rotate();

private:
    void drain();
    QSocketNotifier *m_notifier = nullptr;
};
