/*
 * Runs the MQTT side of the logger by joining a connection, an outbox over the shared spool and a
 * set of retained messages. Readings reach the broker through pump(), which fills the connection
 * from the outbox whenever it comes up, new readings are noted or an acknowledgement makes room.
 * Connection signals drive the rest: up, down, published, subscribed and message are each passed
 * to the part concerned. openSpool() comes before connectNow(), and stop() drains what it can
 * before closing the spool.
 */
#include "logger/mqtt/mqttclient.h"

#include <QDeadlineTimer>

#ifndef QUORVEL_VERSION
#define QUORVEL_VERSION "unknown"
#endif

namespace
{
constexpr int HousekeepingMs = 1000;
constexpr int GoodbyeMs = 2000;
} // namespace

// The callbacks capture this and reach members that may not be constructed yet, so they must not
// be called before the constructor has finished.
MqttClient::MqttClient(const MqttConfig &config, std::shared_ptr<MqttShared> shared,
                       QObject *parent)
    : QObject(parent), m_config(config), m_shared(std::move(shared)),
      m_connection(
          config, [this] { return m_outbox.waiting(); }, this),
      m_outbox(*m_shared),
      m_retained(config, discoverySetup(),
                 MqttRetained::Wire{
                     [this](const QString &topic, const QByteArray &payload) {
                         return m_connection.publishRetained(topic, payload);
                     },
                     [this](const QString &filter) { return m_connection.subscribe(filter); },
                     [this](const QString &filter) { m_connection.unsubscribe(filter); },
                     [this] {
                         // The depth is read afresh for each report, since the stored health may
                         // be older than the spool's present state. m_health must already hold a
                         // value, which setHealth() provides.
                         m_health->spoolDepth = m_outbox.waiting();
                         return healthJson(*m_health);
                     },
                     [this] { return m_clock.elapsed(); },
                     [this](int ms, std::function<void()> call) {
                         // With this as the timer's context, a pending call is dropped if the
                         // client is destroyed first. It settles the connection itself because it
                         // runs outside the methods that do so.
                         QTimer::singleShot(ms, this, [this, call = std::move(call)] {
                             call();
                             m_connection.settle();
                         });
                     }}),
      m_housekeeping(this)
{
    m_clock.start();
    m_housekeeping.setInterval(HousekeepingMs);
    connect(&m_housekeeping, &QTimer::timeout, this, &MqttClient::onHousekeeping);
    connect(&m_connection, &MqttConnection::logLine, this, &MqttClient::logLine);
    connect(&m_connection, &MqttConnection::connectedChanged, this, &MqttClient::connectedChanged);
    connect(&m_connection, &MqttConnection::up, this, &MqttClient::onUp);
    connect(&m_connection, &MqttConnection::down, this, [this] {
        m_outbox.dropInFlight();
        m_retained.disconnected();
    });
    connect(&m_connection, &MqttConnection::published, this, &MqttClient::onPublished);
    connect(&m_connection, &MqttConnection::subscribed, this,
            [this](int mid) { m_retained.subscribed(mid); });
    connect(&m_connection, &MqttConnection::message, this,
            [this](const QString &topic, const QByteArray &payload, bool retained) {
                m_retained.message(topic, payload, retained);
            });
}

MqttClient::~MqttClient()
{
    // Also covers a client destroyed without stop(); after a stop() both calls are simply made a
    // second time.
    m_connection.finishStop();
    m_shared->spool.close();
}

DiscoverySetup MqttClient::discoverySetup() const
{
    return {m_config.discoveryPrefix,
            m_config.prefix,
            m_config.benchKey.isEmpty() ? benchKey(m_config.machineId, m_config.prefix)
                                        : m_config.benchKey,
            QStringLiteral(QUORVEL_VERSION),
            m_config.pageUrl,
            QStringLiteral(QUORVEL_SUPPORT_URL)};
}

bool MqttClient::openSpool(const QString &spoolPath, QString *error)
{
    MqttSpool &spool = m_shared->spool;
    QString notes;
    if (!spool.open(spoolPath, m_config.spoolCap, error, &notes))
        return false;
    emit logLine(
        QStringLiteral("MQTT: publishing to %1 under %2/ as client '%3' (spool %4, %5 "
                       "waiting)")
            .arg(brokerText(m_config.broker), m_config.prefix, m_config.clientId, spoolPath)
            .arg(spool.pending()),
        EventLevel::Info);
    if (!notes.isEmpty())
        emit logLine(QStringLiteral("MQTT: ") + notes, EventLevel::Info);
    return true;
}

void MqttClient::connectNow()
{
    // Starting a running timer again would put off its next tick, so repeated calls leave it
    // alone.
    if (!m_housekeeping.isActive())
        m_housekeeping.start();
    m_connection.connectNow();
}

void MqttClient::onUp()
{
    m_retained.connected();
    // Resending comes before pump(), so earlier messages go ahead of newly taken ones.
    m_outbox.resendAll();
    pump();
}

void MqttClient::pump()
{
    if (!m_connection.isConnected())
        return;
    m_outbox.fill([this](const QByteArray &topic, const QByteArray &payload) {
        return m_connection.publishReading(topic, payload);
    });
}

void MqttClient::onPublished(int mid)
{
    // Retained messages and readings share one run of message ids, so the retained side is asked
    // first and the outbox sees only ids it did not claim.
    if (m_retained.acknowledge(mid))
        return;
    if (m_outbox.acknowledge(mid))
        pump();
}

void MqttClient::noteReadings(const QList<LoggedReading> &readings)
{
    // The states due and the readings go out together, so that their
    // acknowledgements come back together too.
    m_retained.takeReadings(readings);
    pump();
    m_connection.settle();
}

void MqttClient::setAnswering(int address, bool answering)
{
    m_retained.setAnswering(address, answering);
    m_connection.settle();
}

void MqttClient::setHealth(const BusHealth &health)
{
    // Stored before healthChanged(), because the report is built from m_health through the
    // callback given to m_retained.
    m_health = health;
    m_retained.healthChanged();
    m_connection.settle();
}

void MqttClient::onHousekeeping()
{
    m_outbox.housekeeping();
    if (m_connection.isConnected())
        m_retained.publishDue();
    m_connection.housekeeping();
}

void MqttClient::stop()
{
    if (m_connection.state() == MqttConnectionState::State::Stopped)
        return;
    m_housekeeping.stop();
    m_connection.beginStop();
    if (m_connection.canSayGoodbye()) {
        // Nothing new goes out; what is in flight has its acknowledgement
        // waited for, so that the spool is left with only what the broker
        // does not have. The goodbye is acknowledged too before the client
        // disconnects: a client gone with packets unread looks to the
        // broker like one that died, and it fires the will.
        m_retained.flushForGoodbye();
        // One deadline covers both waits. If draining takes 500 ms, the goodbye has about 1500
        // left; if it takes 1900, the floor gives it 300 instead of 100.
        const QDeadlineTimer deadline(GoodbyeMs);
        m_connection.serviceUntil([this] { return m_outbox.idle() && m_retained.idle(); },
                                  int(deadline.remainingTime()));
        // Asked again because the connection may have been lost during the wait.
        if (m_connection.canSayGoodbye()) {
            const int goodbye = m_retained.goodbye();
            m_connection.serviceUntil([this, goodbye] { return !m_retained.inFlight(goodbye); },
                                      int(qMax<qint64>(300, deadline.remainingTime())));
            m_connection.disconnectNow();
        }
    }
    m_connection.finishStop();
    // Closed last, since acknowledgements arriving during the waits still go to the outbox.
    m_shared->spool.close();
}
