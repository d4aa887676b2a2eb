#pragma once

#include "logger/core/health.h"
#include "logger/core/logoptions.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

class BusLogger;

// The line `systemctl status` shows: modules answering, the cycle time, the
// readings waiting for the broker; or why the port is closed.
QString serviceStatus(const BusHealth &health);

// Tells systemd how the logger is (Type=notify): ready once polling runs,
// the live summary as STATUS=, and the watchdog fed while the bus cycle goes
// round. Does nothing outside a service (no NOTIFY_SOCKET).
class ServiceNotifier : public QObject
{
    Q_OBJECT
public:
    ServiceNotifier(BusLogger *logger, const LogOptions &options, QObject *parent = nullptr);

    // The port is open (or its reopening is under way): systemd may go on.
    void ready();

private:
    void send(const QByteArray &state);
    void onHealth(const BusHealth &health);
    void sendStatus();
    void feed();

    bool m_enabled = false;
    bool m_ready = false;
    bool m_portOpen = false;
    qint64 m_stallMs = 0; // no cycle for this long while the port is open: stuck
    QElapsedTimer m_sinceCycle;
    QString m_status, m_sentStatus;
    QTimer m_statusTimer;
    QTimer m_watchdogTimer;
};
