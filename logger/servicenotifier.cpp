#include "logger/servicenotifier.h"

#include "logger/buslogger.h"

#include <algorithm>
#include <systemd/sd-daemon.h>

namespace
{
constexpr int StatusEveryMs = 1000;
// A module backed off is tried again at least this often; a cycle can wait
// for that when every module is silent.
constexpr qint64 LongestBackOffMs = 10000;
} // namespace

QString serviceStatus(const BusHealth &health)
{
    QString spool;
    if (health.spoolDepth >= 0)
        spool = QStringLiteral(", %1 readings waiting for the broker").arg(health.spoolDepth);
    if (!health.portOpen)
        return (health.portReason.isEmpty()
                    ? QStringLiteral("port %1 closed; opening it again").arg(health.port)
                    : QStringLiteral("port %1 closed (%2); opening it again")
                          .arg(health.port, health.portReason)) +
               spool;
    const auto answering = std::count_if(health.modules.begin(), health.modules.end(),
                                         [](const ModuleHealth &m) { return m.answering; });
    QString out =
        QStringLiteral("%1 of %2 modules answering").arg(answering).arg(health.modules.size());
    if (health.cycleMs >= 0)
        out += QStringLiteral(", cycle %1 ms").arg(qRound(health.cycleMs));
    if (health.cyclesMissed > 0)
        out += QStringLiteral(" (%1 cycles missed)").arg(health.cyclesMissed);
    return out + spool;
}

ServiceNotifier::ServiceNotifier(BusLogger *logger, const LogOptions &options, QObject *parent)
    : QObject(parent)
{
    m_enabled = qEnvironmentVariableIsSet("NOTIFY_SOCKET");
    if (!m_enabled)
        return;
    // A whole cycle may take every module's timeout, or wait for a module
    // backed off; twice that with room to spare, and the loop is stuck.
    m_stallMs = 2 * (std::max<qint64>(options.intervalMs, LongestBackOffMs) +
                     qint64(options.addresses.size()) * options.timeoutMs) +
                5000;
    connect(logger, &BusLogger::healthChanged, this, &ServiceNotifier::onHealth);
    connect(logger, &BusLogger::cycleFinished, this, [this] { m_sinceCycle.start(); });
    connect(logger, &BusLogger::finished, this, [this] { send("STOPPING=1"); });
    m_statusTimer.setSingleShot(true);
    connect(&m_statusTimer, &QTimer::timeout, this, &ServiceNotifier::sendStatus);

    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        // Fed four times in each watchdog period, from the event loop the
        // bus cycle runs on, only while the cycle goes round.
        m_watchdogTimer.setInterval(int(std::max<uint64_t>(usec / 4000, 10)));
        connect(&m_watchdogTimer, &QTimer::timeout, this, &ServiceNotifier::feed);
    }
}

void ServiceNotifier::send(const QByteArray &state)
{
    if (m_enabled)
        sd_notify(0, state.constData());
}

void ServiceNotifier::ready()
{
    if (!m_enabled || m_ready)
        return;
    m_ready = true;
    m_sinceCycle.start();
    m_sentStatus = m_status;
    send("READY=1\nSTATUS=" + m_status.toUtf8());
    if (m_watchdogTimer.interval() > 0 && !m_watchdogTimer.isActive()) {
        feed();
        m_watchdogTimer.start();
    }
}

void ServiceNotifier::onHealth(const BusHealth &health)
{
    if (health.portOpen && !m_portOpen)
        m_sinceCycle.start(); // the port is back: the first cycle is starting
    m_portOpen = health.portOpen;
    m_status = serviceStatus(health);
    // At most once a second: the cycle changes it every time round.
    if (m_ready && !m_statusTimer.isActive())
        m_statusTimer.start(m_sentStatus.isEmpty() ? 0 : StatusEveryMs);
}

void ServiceNotifier::sendStatus()
{
    if (m_status == m_sentStatus)
        return;
    m_sentStatus = m_status;
    send("STATUS=" + m_status.toUtf8());
}

void ServiceNotifier::feed()
{
    // While the port is closed, its reopening runs on this loop every few
    // seconds and there is no cycle to wait for.
    if (m_portOpen && m_sinceCycle.isValid() && m_sinceCycle.elapsed() > m_stallMs)
        return;
    send("WATCHDOG=1");
}
