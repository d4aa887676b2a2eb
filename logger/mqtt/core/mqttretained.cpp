#include "logger/mqtt/core/mqttretained.h"

#include <utility>

namespace
{
// The address in <prefix>/<address>/state, or -1.
int stateAddress(const QString &topic, const QString &prefix)
{
    if (!topic.startsWith(prefix + u'/') || !topic.endsWith(QLatin1String("/state")))
        return -1;
    const QString middle = topic.mid(prefix.size() + 1, topic.size() - prefix.size() - 7);
    bool ok = false;
    const int a = middle.toInt(&ok);
    return ok && a >= 0 && a <= 255 && QString::number(a) == middle ? a : -1;
}
} // namespace

MqttRetained::MqttRetained(const MqttConfig &config, const DiscoverySetup &setup, Wire wire)
    : m_config(config), m_setup(setup), m_wire(std::move(wire))
{
    m_legacyKey = legacyBenchKey();
}

QString MqttRetained::legacyBenchKey() const
{
    const QString legacy = benchKey(m_config.machineId, m_config.prefix);
    return m_setup.benchKey == legacy ? QString() : legacy;
}

int MqttRetained::publish(const QString &topic, const QByteArray &payload)
{
    if (!m_online)
        return 0;
    const int mid = m_wire.publish(topic, payload);
    if (mid)
        m_inflight.insert(mid);
    return mid;
}

void MqttRetained::connected()
{
    m_online = true;
    ++m_connection;
    publish(statusTopic(m_config.prefix), QByteArray(StatusOnline));
    for (auto it = m_modules.begin(); it != m_modules.end(); ++it)
        publishState(it.key());
    m_healthSent.clear();
    publishHealth();
    if (m_config.discovery)
        sendDiscovery();
    cleanUpPass();
    if (m_config.discovery)
        m_wire.subscribe(discoveryStatusTopic(m_setup));
}

void MqttRetained::disconnected()
{
    m_online = false;
    m_inflight.clear();
    m_cleanUpSubs.clear();
    m_passEnding = false;
}

QStringList MqttRetained::cleanUpFilters() const
{
    QStringList filters{m_config.prefix + QStringLiteral("/+/state")};
    if (m_config.discovery) {
        filters << discoveryNodeFilter(m_config.discoveryPrefix, m_setup.benchKey);
        // What this logger announced under its older key would stay in Home
        // Assistant as a second device of the same bench.
        if (!m_legacyKey.isEmpty())
            filters << discoveryNodeFilter(m_config.discoveryPrefix, m_legacyKey);
    }
    return filters;
}

void MqttRetained::cleanUpPass()
{
    ++m_pass;
    m_passClears = 0;
    m_passSkipped = false;
    m_passEnding = false;
    m_cleanUpSubs.clear();
    for (const QString &filter : cleanUpFilters())
        if (const int mid = m_wire.subscribe(filter))
            m_cleanUpSubs.insert(mid);
}

void MqttRetained::subscribed(int mid)
{
    if (!m_cleanUpSubs.contains(mid) || m_passEnding)
        return;
    m_passEnding = true;
    m_wire.later(CleanUpForMs, [this, pass = m_pass] { endCleanUp(pass); });
}

void MqttRetained::endCleanUp(quint64 pass)
{
    if (pass != m_pass || !m_online || m_cleanUpSubs.isEmpty())
        return;
    m_cleanUpSubs.clear();
    for (const QString &filter : cleanUpFilters())
        m_wire.unsubscribe(filter);
    // Some were left for lack of room: they are still on the broker, and a
    // new subscription brings them once more.
    if (m_passSkipped && !m_draining)
        m_wire.later(NextPassAfterMs, [this, connection = m_connection] {
            if (connection == m_connection && m_online && !m_draining)
                cleanUpPass();
        });
}

void MqttRetained::rediscover()
{
    // However many "online" arrive, the configurations go out at most once
    // a gap, the last ones late: a flood would otherwise hold this thread
    // and fill the send queue while readings wait.
    if (m_rediscoverDue)
        return;
    const qint64 wait =
        m_lastDiscovery >= 0 ? RediscoverGapMs - (m_wire.now() - m_lastDiscovery) : 0;
    if (wait <= 0) {
        sendDiscovery();
        return;
    }
    m_rediscoverDue = true;
    m_wire.later(int(wait), [this] {
        m_rediscoverDue = false;
        if (m_online && !m_draining)
            sendDiscovery();
    });
}

void MqttRetained::sendDiscovery()
{
    m_lastDiscovery = m_wire.now();
    // The modules name the logger's device as the one they are reached
    // through: it is known to Home Assistant before they are.
    m_loggerConfigs.clear();
    for (const RetainedMessage &m : discoveryLoggerConfigs(m_setup))
        if (const int mid = publish(m.topic, m.payload))
            m_loggerConfigs.insert(mid);
    m_modulesPending = true;
    if (m_loggerConfigs.isEmpty())
        sendModuleConfigs();
}

void MqttRetained::sendModuleConfigs()
{
    if (!std::exchange(m_modulesPending, false))
        return;
    for (int address : std::as_const(m_polled))
        for (const RetainedMessage &m : discoveryConfigs(m_setup, address))
            publish(m.topic, m.payload);
}

bool MqttRetained::acknowledge(int mid)
{
    if (!m_inflight.remove(mid))
        return false;
    if (m_loggerConfigs.remove(mid) && m_loggerConfigs.isEmpty())
        sendModuleConfigs();
    return true;
}

void MqttRetained::message(const QString &topic, const QByteArray &payload, bool retained)
{
    if (m_config.discovery && topic == discoveryStatusTopic(m_setup)) {
        // Home Assistant has started again and forgotten what it was told.
        if (payload == "online")
            rediscover();
        return;
    }
    // What is left behind under this logger's own topics by a run that
    // polled other modules: cleared, so that no module shows that is not on
    // the bus. Only retained messages are such leftovers.
    // Without the list of modules nothing is known to be left behind.
    if (!retained || payload.isEmpty() || m_polled.isEmpty())
        return;
    const int address = stateAddress(topic, m_config.prefix);
    if (address >= 0 && !m_polled.contains(address) && !m_modules.contains(address)) {
        clearLeftover(topic);
        return;
    }
    if (m_config.discovery && topic.startsWith(m_config.discoveryPrefix + u'/') &&
        topic.endsWith(QLatin1String("/config"))) {
        // <discovery prefix>/<component>/<node>/<object>/config
        const QStringList levels = topic.mid(m_config.discoveryPrefix.size() + 1).split(u'/');
        if (levels.size() != 4)
            return;
        const QString &node = levels[1];
        const QString &object = levels[2];
        const bool olderKey =
            !m_legacyKey.isEmpty() && node == QStringLiteral("quorvel_") + m_legacyKey;
        const bool notPolled = node == discoveryNode(m_setup) && !discoveryLoggerObject(object) &&
                               !m_polled.contains(discoveryObjectAddress(object));
        if (olderKey || notPolled)
            clearLeftover(topic);
    }
}

void MqttRetained::clearLeftover(const QString &topic)
{
    // Another client may put any number of messages under these topics:
    // each costs at most one clear a pass and one remembered topic, and a
    // pass is bounded, so nothing it sends makes this grow.
    if (m_passClears >= ClearsPerPass) {
        m_passSkipped = true;
        return;
    }
    const qint64 now = m_wire.now();
    if (const auto it = m_cleared.constFind(topic);
        it != m_cleared.constEnd() && now - it.value() < ClearAgainAfterMs) {
        m_passSkipped = true;
        return;
    }
    if (m_cleared.size() >= RememberedClears)
        m_cleared.removeIf([now](const auto &e) { return now - e.value() >= ClearAgainAfterMs; });
    if (m_cleared.size() >= RememberedClears) {
        m_passSkipped = true;
        return;
    }
    if (!publish(topic, QByteArray()))
        return;
    ++m_passClears;
    m_cleared.insert(topic, now);
}

void MqttRetained::publishState(int address)
{
    ModuleState &s = m_modules[address];
    if (!m_online) {
        s.dirty = true;
        return;
    }
    publish(stateTopic(m_config.prefix, address),
            statePayload(s.answering, s.haveReading ? &s.latest : nullptr));
    s.dirty = false;
    s.publishedAt = m_wire.now();
}

void MqttRetained::healthChanged()
{
    m_haveHealth = true;
    m_healthDirty = true;
    if (m_healthPublishedAt < 0 || m_wire.now() - m_healthPublishedAt >= HealthEveryMs)
        publishHealth();
}

void MqttRetained::publishHealth()
{
    if (!m_haveHealth || !m_online)
        return;
    const QByteArray payload = m_wire.health();
    m_healthDirty = false;
    if (payload == m_healthSent)
        return;
    publish(healthTopic(m_config.prefix), payload);
    m_healthSent = payload;
    m_healthPublishedAt = m_wire.now();
}

void MqttRetained::takeReading(const LoggedReading &reading)
{
    ModuleState &s = m_modules[reading.address];
    const bool wasAnswering = s.answering;
    s.latest = reading;
    s.haveReading = true;
    s.answering = true;
    // A module back is told at once; otherwise at most once a state interval.
    if (!wasAnswering || s.publishedAt < 0 ||
        m_wire.now() - s.publishedAt >= m_config.stateIntervalMs)
        publishState(reading.address);
    else
        s.dirty = true;
}

void MqttRetained::takeReadings(const QList<LoggedReading> &readings)
{
    for (const LoggedReading &r : readings)
        takeReading(r);
    publishDue();
}

void MqttRetained::publishDue()
{
    const qint64 now = m_wire.now();
    for (auto it = m_modules.begin(); it != m_modules.end(); ++it)
        if (it->dirty && now - it->publishedAt >= m_config.stateIntervalMs)
            publishState(it.key());
    if (m_healthDirty && now - m_healthPublishedAt >= HealthEveryMs)
        publishHealth();
}

void MqttRetained::setAnswering(int address, bool answering)
{
    ModuleState &s = m_modules[address];
    if (s.answering == answering && s.publishedAt >= 0)
        return;
    s.answering = answering;
    publishState(address);
}

void MqttRetained::flushForGoodbye()
{
    m_draining = true;
    for (auto it = m_modules.begin(); it != m_modules.end(); ++it)
        if (it->dirty)
            publishState(it.key());
    if (m_healthDirty)
        publishHealth();
}

int MqttRetained::goodbye()
{
    return publish(statusTopic(m_config.prefix), QByteArray(StatusOffline));
}
