#include "logger/mqtt/mqttlink.h"

#include "logger/mqtt/mqttpublisher.h"

#include <QDir>
#include <algorithm>
#include <mosquitto.h>

MqttLink::MqttLink(const MqttConfig &config, QObject *parent) : QObject(parent), m_config(config)
{
    // Once per process, before any thread uses the client.
    static const bool initialised = [] {
        mosquitto_lib_init();
        return true;
    }();
    Q_UNUSED(initialised);
    m_thread.setObjectName(QStringLiteral("mqtt"));
    m_healthTimer.setInterval(1000);
    // Readings of a caller that never says a cycle is over go out anyway.
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(FlushWithinMs);
    connect(&m_flushTimer, &QTimer::timeout, this, &MqttLink::flush);
    connect(&m_healthTimer, &QTimer::timeout, this, &MqttLink::postHealth);
}

MqttLink::~MqttLink()
{
    stop();
}

QString MqttLink::spoolFileName(const MqttConfig &config)
{
    return QStringLiteral("mqtt-spool-%1.log").arg(topicLevel(config.clientId));
}

bool MqttLink::start(const QString &defaultSpoolDir, QString *error)
{
    const QString dir = m_config.spoolDir.isEmpty() ? defaultSpoolDir : m_config.spoolDir;
    if (!QDir().mkpath(dir)) {
        if (error)
            *error = QStringLiteral("--mqtt-spool: cannot create the folder '%1'").arg(dir);
        return false;
    }
    m_spoolPath = QDir(dir).absoluteFilePath(spoolFileName(m_config));
    m_publisher = new MqttPublisher(m_config);
    connect(m_publisher, &MqttPublisher::logLine, this, &MqttLink::logLine);
    connect(m_publisher, &MqttPublisher::connectedChanged, this, &MqttLink::connectedChanged);
    m_publisher->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_publisher, &QObject::deleteLater);
    m_thread.start();
    m_publisher->setModules(m_modules);
    bool ok = false;
    QString why;
    // The spool is opened before this returns, as a spool that cannot be
    // had refuses the start; the broker is only ever waited for on the
    // publisher's thread.
    QMetaObject::invokeMethod(
        m_publisher, [&] { ok = m_publisher->openSpool(m_spoolPath, &why); },
        Qt::BlockingQueuedConnection);
    if (!ok) {
        if (error)
            *error = QStringLiteral("--mqtt-spool: ") + why;
        stop();
        return false;
    }
    QMetaObject::invokeMethod(m_publisher, &MqttPublisher::connectNow, Qt::QueuedConnection);
    return true;
}

void MqttLink::stop()
{
    if (!m_publisher)
        return;
    flush();
    m_healthTimer.stop();
    if (m_healthPending) {
        m_healthPending = false;
        QMetaObject::invokeMethod(
            m_publisher, [p = m_publisher, h = m_health] { p->setHealth(h); },
            Qt::QueuedConnection);
    }
    qint64 left = 0;
    QMetaObject::invokeMethod(
        m_publisher,
        [p = m_publisher, &left] {
            left = p->waiting();
            p->stop();
        },
        Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
    m_publisher = nullptr;
    // Told here, on the caller's thread, so that the line is out before it exits.
    if (left > 0)
        emit logLine(QStringLiteral("MQTT: %1 reading(s) not yet acknowledged stay in the spool "
                                    "%2 for the next start")
                         .arg(left)
                         .arg(m_spoolPath));
}

void MqttLink::submit(const MqttReading &reading)
{
    if (!m_publisher)
        return;
    // On disk before this returns, as the journal is: a crash right after
    // loses nothing. Sending is left to the publisher's thread, batched:
    // woken once for all the readings of a bus cycle rather than for each.
    m_publisher->spoolReading(reading);
    m_pending.push_back(reading);
    if (!m_batched)
        flush();
    else if (!m_flushTimer.isActive())
        m_flushTimer.start();
}

void MqttLink::flush()
{
    m_flushTimer.stop();
    if (!m_publisher || m_pending.isEmpty())
        return;
    QMetaObject::invokeMethod(
        m_publisher,
        [p = m_publisher, batch = std::exchange(m_pending, {})] { p->noteReadings(batch); },
        Qt::QueuedConnection);
}

void MqttLink::setAnswering(int address, bool answering)
{
    if (!m_publisher)
        return;
    flush(); // the readings before it come first
    QMetaObject::invokeMethod(
        m_publisher, [p = m_publisher, address, answering] { p->setAnswering(address, answering); },
        Qt::QueuedConnection);
}

void MqttLink::setHealth(const BusHealth &health)
{
    if (!m_publisher)
        return;
    // A poll that failed since the last word: the module's state says so
    // within the interval, not only once the bus cycle counts it lost. Its
    // next reading says it answers again.
    for (const ModuleHealth &m : health.modules) {
        const quint64 failures = m.bad + m.missed;
        auto it = m_failures.find(m.address);
        if (it != m_failures.end() && failures > it.value())
            setAnswering(m.address, false);
        m_failures[m.address] = failures;
    }
    // At most once a second to the publisher's thread: the bus changes its
    // health with every poll.
    m_health = health;
    m_healthPending = true;
    if (!m_healthTimer.isActive()) {
        postHealth();
        m_healthTimer.start();
    }
}

void MqttLink::postHealth()
{
    if (!m_publisher || !m_healthPending) {
        m_healthTimer.stop();
        return;
    }
    m_healthPending = false;
    QMetaObject::invokeMethod(
        m_publisher, [p = m_publisher, h = m_health] { p->setHealth(h); }, Qt::QueuedConnection);
}

qint64 MqttLink::waiting() const
{
    return m_publisher ? m_publisher->waiting() : 0;
}

qint64 MqttLink::inFlight() const
{
    return m_publisher ? m_publisher->inFlight() : 0;
}

qint64 MqttLink::backlog() const
{
    if (!m_publisher)
        return 0;
    return std::max<qint64>(0, m_publisher->waiting() - m_publisher->inFlight() -
                                   qint64(m_pending.size()));
}

qint64 MqttLink::acknowledged() const
{
    return m_publisher ? m_publisher->acknowledged() : 0;
}
