#include "logger/mqtt/mqttlink.h"

#include "logger/mqtt/mqttclient.h"

#include <QDir>
#include <algorithm>
#include <mosquitto.h>

namespace
{
QString sizeText(qint64 bytes)
{
    if (bytes % (qint64(1) << 30) == 0)
        return QStringLiteral("%1 GiB").arg(bytes >> 30);
    if (bytes % (qint64(1) << 20) == 0)
        return QStringLiteral("%1 MiB").arg(bytes >> 20);
    if (bytes % 1024 == 0)
        return QStringLiteral("%1 KiB").arg(bytes >> 10);
    return QStringLiteral("%1 bytes").arg(bytes);
}
} // namespace

MqttLink::MqttLink(const MqttConfig &config, QObject *parent) : QObject(parent), m_config(config)
{
    // Once per process, before any thread uses the client.
    static const bool initialised = [] {
        mosquitto_lib_init();
        return true;
    }();
    Q_UNUSED(initialised);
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
    m_shared = std::make_shared<MqttShared>();
    auto client = std::make_unique<MqttClient>(m_config, m_shared);
    connect(client.get(), &MqttClient::logLine, this, &MqttLink::logLine);
    connect(client.get(), &MqttClient::connectedChanged, this, &MqttLink::connectedChanged);
    client->setModules(m_modules);
    m_client =
        std::make_unique<WorkerThread<MqttClient>>(QStringLiteral("mqtt"), std::move(client));
    QString why;
    // The spool is opened before this returns, as a spool that cannot be
    // had refuses the start; the broker is only ever waited for on the
    // MQTT thread.
    const bool ok = m_client->call(
        [path = m_spoolPath, &why](MqttClient &p) { return p.openSpool(path, &why); });
    if (!ok) {
        if (error)
            *error = QStringLiteral("--mqtt-spool: ") + why;
        stop();
        return false;
    }
    m_client->post([](MqttClient &p) { p.connectNow(); });
    return true;
}

void MqttLink::stop()
{
    if (!m_client)
        return;
    flush();
    m_healthTimer.stop();
    if (m_healthPending) {
        m_healthPending = false;
        m_client->post([h = m_health](MqttClient &p) { p.setHealth(h); });
    }
    const qint64 left = m_client->call([](MqttClient &p) {
        const qint64 waiting = p.waiting();
        p.stop();
        return waiting;
    });
    m_client.reset();
    // Told here, on the caller's thread, so that the line is out before it exits.
    if (left > 0)
        emit logLine(QStringLiteral("MQTT: %1 reading(s) not yet acknowledged stay in the spool "
                                    "%2 for the next start")
                         .arg(left)
                         .arg(m_spoolPath),
                     EventLevel::Notice);
}

void MqttLink::submit(const LoggedReading &reading)
{
    if (!m_client)
        return;
    // On disk before this returns, as the journal is: a crash right after
    // loses nothing. Sending is left to the MQTT thread, batched:
    // woken once for all the readings of a bus cycle rather than for each.
    spoolReading(reading);
    m_pending.push_back(reading);
    if (!m_batched)
        flush();
    else if (!m_flushTimer.isActive())
        m_flushTimer.start();
}

void MqttLink::flush()
{
    m_flushTimer.stop();
    if (!m_client || m_pending.isEmpty())
        return;
    m_client->post(
        [batch = std::exchange(m_pending, {})](MqttClient &p) { p.noteReadings(batch); });
}

void MqttLink::spoolReading(const LoggedReading &reading)
{
    MqttSpool &spool = m_shared->spool;
    const QByteArray topic = readingTopic(m_config.prefix, reading.address).toUtf8();
    const MqttSpool::Append r = spool.append(topic, readingPayload(reading));
    if (r == MqttSpool::Append::Full && !m_spoolFull) {
        m_spoolFull = true;
        emit logLine(QStringLiteral("MQTT: the spool %1 reached its cap of %2; readings still "
                                    "go into the workbooks but not to the broker until it drains")
                         .arg(spool.path(), sizeText(spool.cap())),
                     EventLevel::Warning);
    } else if (r == MqttSpool::Append::Failed && !m_spoolFailing) {
        m_spoolFailing = true;
        emit logLine(QStringLiteral("MQTT: %1; readings still go into the workbooks but not to "
                                    "the broker")
                         .arg(spool.lastError()),
                     EventLevel::Error);
    } else if (r == MqttSpool::Append::Stored && (m_spoolFull || m_spoolFailing)) {
        m_spoolFull = false;
        m_spoolFailing = false;
        emit logLine(QStringLiteral("MQTT: the spool %1 takes readings again").arg(spool.path()),
                     EventLevel::Notice);
    }
}

void MqttLink::setAnswering(int address, bool answering)
{
    if (!m_client)
        return;
    flush(); // the readings before it come first
    m_client->post([address, answering](MqttClient &p) { p.setAnswering(address, answering); });
}

void MqttLink::setHealth(const BusHealth &health)
{
    if (!m_client)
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
    // At most once a second to the MQTT thread: the bus changes its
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
    if (!m_client || !m_healthPending) {
        m_healthTimer.stop();
        return;
    }
    m_healthPending = false;
    m_client->post([h = m_health](MqttClient &p) { p.setHealth(h); });
}

qint64 MqttLink::waiting() const
{
    return m_client ? m_shared->spool.pending() : 0;
}

qint64 MqttLink::inFlight() const
{
    return m_client ? m_shared->inFlight.load() : 0;
}

qint64 MqttLink::backlog() const
{
    if (!m_client)
        return 0;
    return std::max<qint64>(0, m_shared->spool.pending() - m_shared->inFlight.load() -
                                   qint64(m_pending.size()));
}

qint64 MqttLink::acknowledged() const
{
    return m_client ? m_shared->acknowledged.load() : 0;
}
