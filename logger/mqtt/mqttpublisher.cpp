#include "logger/mqtt/mqttpublisher.h"
#include "recording/workerthread.h"

#include <QDeadlineTimer>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <mosquitto.h>
#include <mutex>
#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <poll.h>
#endif

#ifndef QUORVEL_VERSION
#define QUORVEL_VERSION "unknown"
#endif

namespace
{

constexpr int HousekeepingMs = 1000;
constexpr int SyncEveryTicks = 1; // the spool reaches the disk at least once a second
constexpr int BackoffFirstMs = 250;
constexpr int BackoffCapMs = 3000;
// A broker that keeps closing the connection soon after accepting it (most
// often: another client with the same id takes it over) is tried less
// often, or the two would knock each other off all the time.
constexpr int ShortBackoffCapMs = 30000;
constexpr int ShortBeforeTakeOver = 3;
// A connection that lasted this long was a good one: the backoff and the
// lines told start afresh.
constexpr int StableMs = 60000;
constexpr int ConnectDeadlineMs = 10000;
constexpr qint64 HealthEveryMs = 1000;
constexpr qint64 RediscoverGapMs = 5000;
// What was left behind by another configuration arrives right after the
// subscription; then it is dropped again, as the logger's own retained
// messages would only come back.
constexpr int CleanUpForMs = 2000;
constexpr int GoodbyeMs = 2000;

// The address in <prefix>/<address>/state, or -1.
int stateAddress(const QString &topic, const QString &prefix)
{
    if (!topic.startsWith(prefix + u'/') || !topic.endsWith(QLatin1String("/state")))
        return -1;
    // The 7 is the slash after the prefix plus the six characters of "/state": "bench/12/state"
    // under "bench" leaves 14 - 5 - 7 = 2 characters, "12". For "bench/state" the length is -1 and
    // mid() returns "state", which is no number.
    const QString middle = topic.mid(prefix.size() + 1, topic.size() - prefix.size() - 7);
    bool ok = false;
    const int a = middle.toInt(&ok);
    // Comparing the number's text with the original turns down other spellings such as "07" or
    // "+7", which are not topics this logger writes.
    return ok && a >= 0 && a <= 255 && QString::number(a) == middle ? a : -1;
}

// Every broker connect of the process, one after another. The look-up of a
// broker's name may take as long as the name server likes and nothing waits
// for it, not even the end of the program (SIGTERM must not wait for a name
// server), so this one thread is never joined: it ends with the process.
ThreadOwner &connectThread()
{
    static ThreadOwner *const thread = new ThreadOwner(QStringLiteral("mqtt-connect"));
    return *thread;
}

} // namespace

// One look-up and connect on the connect thread. The client is the job's
// until the publisher takes it; should the publisher give up on it first
// (it stops, say, while the name server is slow), whoever lets go of the job
// last frees it, on either thread.
struct MqttPublisher::ConnectJob {
    ~ConnectJob()
    {
        if (client)
            mosquitto_destroy(client);
    }
    std::mutex mutex;
    MqttPublisher *owner = nullptr; // null once given up on
    mosquitto *client = nullptr;    // null once the publisher has it
};

MqttPublisher::MqttPublisher(const MqttConfig &config, std::shared_ptr<MqttShared> shared,
                             QObject *parent)
    : QObject(parent), m_config(config), m_shared(std::move(shared)), m_spool(m_shared->spool),
      m_housekeeping(this), m_retry(this), m_connectDeadline(this), m_stable(this),
      m_endCleanUp(this)
{
    m_housekeeping.setInterval(HousekeepingMs);
    connect(&m_housekeeping, &QTimer::timeout, this, &MqttPublisher::onHousekeeping);
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &MqttPublisher::connectNow);
    m_connectDeadline.setSingleShot(true);
    m_connectDeadline.setInterval(ConnectDeadlineMs);
    connect(&m_connectDeadline, &QTimer::timeout, this, [this] {
        connectionFailed(QStringLiteral("no answer within %1 s").arg(ConnectDeadlineMs / 1000));
    });
    m_stable.setSingleShot(true);
    m_stable.setInterval(StableMs);
    connect(&m_stable, &QTimer::timeout, this, &MqttPublisher::becameStable);
    m_endCleanUp.setSingleShot(true);
    m_endCleanUp.setInterval(CleanUpForMs);
    connect(&m_endCleanUp, &QTimer::timeout, this, [this] {
        if (!m_mosq || !m_connected)
            return;
        if (std::exchange(m_cleanUpSubs, {}).isEmpty())
            return;
        const QByteArray state = (m_config.prefix + QStringLiteral("/+/state")).toUtf8();
        mosquitto_unsubscribe(m_mosq, nullptr, state.constData());
        if (m_config.discovery) {
            const QByteArray configs =
                discoveryNodeFilter(m_config.discoveryPrefix, discoverySetup().benchKey).toUtf8();
            mosquitto_unsubscribe(m_mosq, nullptr, configs.constData());
            if (const QString legacy = legacyBenchKey(); !legacy.isEmpty()) {
                const QByteArray old =
                    discoveryNodeFilter(m_config.discoveryPrefix, legacy).toUtf8();
                mosquitto_unsubscribe(m_mosq, nullptr, old.constData());
            }
        }
        updateWriteWatch();
    });
    m_clock.start();
}

// The client goes before the spool, because its publish callback hands acknowledgements to the
// spool.
MqttPublisher::~MqttPublisher()
{
    teardown();
    m_spool.close();
}

bool MqttPublisher::openSpool(const QString &spoolPath, QString *error)
{
    QString notes;
    if (!m_spool.open(spoolPath, m_config.spoolCap, error, &notes))
        return false;
    emit logLine(
        QStringLiteral("MQTT: publishing to %1 under %2/ as client '%3' (spool %4, %5 "
                       "waiting)")
            .arg(brokerText(m_config.broker), m_config.prefix, m_config.clientId, spoolPath)
            .arg(m_spool.pending()),
        EventLevel::Info);
    if (!notes.isEmpty())
        emit logLine(QStringLiteral("MQTT: ") + notes, EventLevel::Info);
    return true;
}

DiscoverySetup MqttPublisher::discoverySetup() const
{
    return {m_config.discoveryPrefix,
            m_config.prefix,
            m_config.benchKey.isEmpty() ? benchKey(m_config.machineId, m_config.prefix)
                                        : m_config.benchKey,
            QStringLiteral(QUORVEL_VERSION),
            m_config.pageUrl,
            QStringLiteral(QUORVEL_SUPPORT_URL)};
}

QString MqttPublisher::legacyBenchKey() const
{
    const QString legacy = benchKey(m_config.machineId, m_config.prefix);
    return m_config.benchKey.isEmpty() || m_config.benchKey == legacy ? QString() : legacy;
}

void MqttPublisher::report(const QString &kind, EventLevel level, const QString &line)
{
    // The details of one failure vary from try to try (where in the
    // handshake it broke); the kind is what a reader needs told once.
    if (kind == m_lastProblem)
        return;
    m_lastProblem = kind;
    m_downTold = true;
    emit logLine(line, level);
}

void MqttPublisher::connectNow()
{
    if (m_stopping || m_mosq)
        return;
    if (!m_housekeeping.isActive()) {
        m_housekeeping.start();
        m_downSince.start();
    }
    const QByteArray id = m_config.clientId.toUtf8();
    m_mosq = mosquitto_new(id.constData(), true, this);
    if (!m_mosq) {
        connectionFailed(QStringLiteral("cannot create the client: %1")
                             .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    m_lastLibError.clear();
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(m_mosq, 0); // bounded by Window here
    if (!m_config.user.isEmpty()) {
        const QByteArray user = m_config.user.toUtf8();
        mosquitto_username_pw_set(m_mosq, user.constData(),
                                  m_config.password.isEmpty() ? nullptr
                                                              : m_config.password.constData());
    }
    const QByteArray status = statusTopic(m_config.prefix).toUtf8();
    mosquitto_will_set(m_mosq, status.constData(), int(std::strlen(StatusOffline)), StatusOffline,
                       1, true);
    if (m_config.broker.tls) {
        const QByteArray ca = QFile::encodeName(m_config.caFile);
        const QByteArray cert = QFile::encodeName(m_config.certFile);
        const QByteArray key = QFile::encodeName(m_config.keyFile);
        int rc = MOSQ_ERR_SUCCESS;
        if (ca.isEmpty())
            mosquitto_int_option(m_mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        if (!ca.isEmpty() || !cert.isEmpty())
            rc = mosquitto_tls_set(m_mosq, ca.isEmpty() ? nullptr : ca.constData(),
                                   ca.isEmpty() ? "/etc/ssl/certs" : nullptr,
                                   cert.isEmpty() ? nullptr : cert.constData(),
                                   key.isEmpty() ? nullptr : key.constData(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            connectionFailed(QStringLiteral("TLS set-up failed: %1")
                                 .arg(QString::fromUtf8(mosquitto_strerror(rc))));
            return;
        }
    }
    // The look-up of the broker's name may take as long as the name server
    // likes: it runs on the connect thread, and this loop goes on.
    auto job = std::make_shared<ConnectJob>();
    job->owner = this;
    job->client = m_mosq;
    m_job = job;
    connectThread().post([job, host = m_config.broker.host.toUtf8(), port = m_config.broker.port,
                          keepAlive = m_config.keepAliveSeconds] {
        {
            // Given up on while it waited behind another look-up.
            const std::lock_guard lock(job->mutex);
            if (!job->owner)
                return;
        }
        const int rc = mosquitto_connect_async(job->client, host.constData(), port, keepAlive);
        const int error = errno;
        const std::lock_guard lock(job->mutex);
        if (job->owner)
            QMetaObject::invokeMethod(
                job->owner, [o = job->owner, job, rc, error] { o->connectStarted(job, rc, error); },
                Qt::QueuedConnection);
    });
}

void MqttPublisher::abandonConnect()
{
    if (!m_job)
        return;
    std::lock_guard lock(m_job->mutex);
    m_job->owner = nullptr;
    m_job.reset();
    m_mosq = nullptr; // the job's now
}

void MqttPublisher::connectStarted(const std::shared_ptr<ConnectJob> &job, int rc, int error)
{
    if (job != m_job)
        return; // given up on after it reported back: the job frees the client
    {
        const std::lock_guard lock(job->mutex);
        job->client = nullptr; // m_mosq from here on
    }
    m_job.reset();
    mosquitto_connect_callback_set(m_mosq, &MqttPublisher::onConnectCb);
    mosquitto_disconnect_callback_set(m_mosq, &MqttPublisher::onDisconnectCb);
    mosquitto_publish_callback_set(m_mosq, &MqttPublisher::onPublishCb);
    mosquitto_subscribe_callback_set(m_mosq, &MqttPublisher::onSubscribeCb);
    mosquitto_message_callback_set(m_mosq, &MqttPublisher::onMessageCb);
    mosquitto_log_callback_set(m_mosq, &MqttPublisher::onLogCb);
    if (rc != MOSQ_ERR_SUCCESS) {
        const QString why = rc == MOSQ_ERR_ERRNO ? QString::fromLocal8Bit(std::strerror(error))
                                                 : QString::fromUtf8(mosquitto_strerror(rc));
        connectionFailed(why);
        return;
    }
    watchSocket();
    m_connectDeadline.start();
}

// The notifiers belong to one socket and are made anew for each connection. Without a valid socket
// there are none, and the connect deadline ends the try.
void MqttPublisher::watchSocket()
{
    const int fd = mosquitto_socket(m_mosq);
    if (fd < 0)
        return;
    m_readWatch = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(m_readWatch.get(), &QSocketNotifier::activated, this, &MqttPublisher::onReadable);
    m_writeWatch = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    connect(m_writeWatch.get(), &QSocketNotifier::activated, this, &MqttPublisher::onWritable);
    updateWriteWatch();
}

// A writable socket would wake the loop without pause, so the notifier is on only while the
// library has something to send or the broker has not accepted the connection yet. Call it after
// queueing packets outside the I/O handlers, or they may sit there until the next tick.
void MqttPublisher::updateWriteWatch()
{
    if (m_writeWatch)
        m_writeWatch->setEnabled(m_mosq && (mosquitto_want_write(m_mosq) || !m_connected));
}

void MqttPublisher::onReadable()
{
    // While m_job is set the client belongs to the look-up thread.
    if (!m_mosq || m_job)
        return;
    afterIo(mosquitto_loop_read(m_mosq, 64));
}

void MqttPublisher::onWritable()
{
    if (!m_mosq || m_job)
        return;
    afterIo(mosquitto_loop_write(m_mosq, 64));
}

// Follows the library calls that move data. A loss shows either in rc or in m_lost, set by a
// callback or by pump() during the call. The first reason is kept, as it is closer to the cause
// than the errors after it. Callers with no rc of their own pass MOSQ_ERR_SUCCESS just to have
// m_lost acted on.
void MqttPublisher::afterIo(int rc)
{
    if (rc != MOSQ_ERR_SUCCESS && !m_lost) {
        m_lost = true;
        if (rc == MOSQ_ERR_ERRNO)
            m_lostReason = QString::fromLocal8Bit(std::strerror(errno));
        else if (rc == MOSQ_ERR_TLS)
            m_lostReason = QStringLiteral("TLS failed");
        else
            m_lostReason = QString::fromUtf8(mosquitto_strerror(rc));
    }
    if (m_lost) {
        QString why = m_lostReason;
        // Cleared before the client is replaced, or the next connection would count as lost from
        // its start.
        m_lost = false;
        connectionFailed(why);
        return;
    }
    updateWriteWatch();
}

void MqttPublisher::teardown()
{
    m_readWatch.reset();
    m_writeWatch.reset();
    m_connectDeadline.stop();
    m_stable.stop();
    m_endCleanUp.stop();
    if (m_job)
        abandonConnect();
    if (m_mosq) {
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
    }
    m_inflight.clear();
    m_shared->inFlight = 0;
    m_retainedInflight.clear();
    m_cleanUpSubs.clear();
    if (m_connected) {
        m_connected = false;
        m_downSince.start();
        emit connectedChanged(false);
    }
}

void MqttPublisher::connectionFailed(const QString &reason)
{
    const bool wasConnected = m_connected;
    const bool told = std::exchange(m_told, false);
    // Closed soon after it was accepted: counted, and the backoff goes on
    // growing instead of starting afresh.
    const bool shortLived = wasConnected && m_stable.isActive();
    teardown();
    if (m_stopping)
        return;
    if (shortLived && ++m_shortInRow == ShortBeforeTakeOver && !m_takeOverTold) {
        m_takeOverTold = true;
        emit logLine(QStringLiteral("MQTT: the broker %1 keeps closing the connection right after "
                                    "accepting it; most likely another client uses the client id "
                                    "'%2': give each logger its own with --mqtt-client-id. "
                                    "Retrying less often; readings wait in the spool")
                         .arg(brokerText(m_config.broker), m_config.clientId),
                     EventLevel::Warning);
    }
    if (told) {
        scheduleRetry();
        return;
    }
    QString detail = reason;
    if (!m_lastLibError.isEmpty() && !detail.contains(m_lastLibError))
        detail += QStringLiteral(": ") + m_lastLibError;
    const QString broker = brokerText(m_config.broker);
    // The library words one refused certificate differently from try to try
    // ("certificate verify failed", then only "A TLS error occurred"): once
    // a refusal has been told, a TLS error is the same problem again.
    const bool verifyFailed = detail.contains(QLatin1String("verify"));
    const bool tlsAgain = m_lastProblem == QLatin1String("tls") &&
                          detail.contains(QLatin1String("TLS"), Qt::CaseInsensitive);
    if (m_config.broker.tls && (verifyFailed || tlsAgain)) {
        report(QStringLiteral("tls"), EventLevel::Error,
               QStringLiteral("MQTT: TLS with %1 failed: the broker's certificate could not be "
                              "verified against %2 (%3); readings wait in the spool, retrying")
                   .arg(broker,
                        m_config.caFile.isEmpty() ? QStringLiteral("the system's CA store")
                                                  : m_config.caFile,
                        detail));
    } else if (wasConnected) {
        report(QStringLiteral("down"), EventLevel::Warning,
               QStringLiteral("MQTT: lost the broker %1 (%2); readings wait in the spool, "
                              "retrying")
                   .arg(broker, detail));
    } else {
        report(QStringLiteral("down"), EventLevel::Warning,
               QStringLiteral("MQTT: cannot reach the broker %1 (%2); readings wait in the "
                              "spool, retrying")
                   .arg(broker, detail));
    }
    scheduleRetry();
}

// Doubles the delay with each try: 250, 500, 1000, 2000, then 3000 ms. After three short
// connections the higher cap applies and it goes on through 4000, 8000 and 16000 to 30000 ms.
// Limiting the shift to 8 keeps the product at 64000, far from overflow, however long the broker
// is away.
void MqttPublisher::scheduleRetry()
{
    const int shift = qMin(m_attempts, 8);
    const int cap = m_shortInRow >= ShortBeforeTakeOver ? ShortBackoffCapMs : BackoffCapMs;
    const int delay = qMin(cap, BackoffFirstMs << shift);
    ++m_attempts;
    m_retry.start(delay);
}

// Reached once a connection has held for StableMs. Merely connecting does not reset the backoff,
// or a broker that drops clients at once would be tried at the shortest delay each time.
void MqttPublisher::becameStable()
{
    m_attempts = 0;
    m_shortInRow = 0;
    m_takeOverTold = false;
    m_lastProblem.clear();
}

void MqttPublisher::onConnectCb(mosquitto *, void *self, int rc)
{
    auto *p = static_cast<MqttPublisher *>(self);
    p->m_connectDeadline.stop();
    if (rc != 0) {
        QString why = QString::fromUtf8(mosquitto_connack_string(rc));
        if (rc == 4 || rc == 5) {
            const QString user = p->m_config.user.isEmpty()
                                     ? QStringLiteral("without a user name")
                                     : QStringLiteral("of user '%1'").arg(p->m_config.user);
            p->report(QStringLiteral("login"), EventLevel::Error,
                      QStringLiteral("MQTT: the broker %1 refused the login %2 (%3); readings "
                                     "wait in the spool, retrying")
                          .arg(brokerText(p->m_config.broker), user, why));
            p->m_told = true; // the failure below adds no line of its own
        }
        p->m_lost = true;
        p->m_lostReason = why;
        return;
    }
    const bool first = !p->m_everConnected;
    p->m_connected = true;
    p->m_everConnected = true;
    p->m_stable.start();
    const QString broker = brokerText(p->m_config.broker);
    if (first)
        emit p->logLine(QStringLiteral("MQTT: connected to %1; %2 waiting reading(s)")
                            .arg(broker)
                            .arg(p->m_spool.pending()),
                        EventLevel::Info);
    else if (std::exchange(p->m_downTold, false))
        emit p->logLine(QStringLiteral("MQTT: the broker %1 is back after %2 s; sending %3 "
                                       "waiting reading(s)")
                            .arg(broker)
                            .arg(double(p->m_downSince.elapsed()) / 1000.0, 0, 'f', 1)
                            .arg(p->m_spool.pending()),
                        EventLevel::Notice);
    if (p->m_lastProblem == QLatin1String("login") || p->m_lastProblem == QLatin1String("tls"))
        p->m_lastProblem.clear(); // that problem is solved; a loss is told anew
    emit p->connectedChanged(true);
    p->announce();
    p->m_spool.rewind();
    p->pump();
}

void MqttPublisher::announce()
{
    publishRetained(statusTopic(m_config.prefix), QByteArray(StatusOnline));
    for (auto it = m_modules.begin(); it != m_modules.end(); ++it)
        publishState(it.key());
    m_healthSent.clear();
    publishHealth();
    // A clean session: subscriptions are made again on every connection.
    subscribe(m_config.prefix + QStringLiteral("/+/state"), true);
    if (m_config.discovery) {
        sendDiscovery();
        subscribe(discoveryNodeFilter(m_config.discoveryPrefix, discoverySetup().benchKey), true);
        // What this logger announced under its older key would stay in Home
        // Assistant as a second device of the same bench.
        if (const QString legacy = legacyBenchKey(); !legacy.isEmpty())
            subscribe(discoveryNodeFilter(m_config.discoveryPrefix, legacy), true);
        subscribe(discoveryStatusTopic(discoverySetup()), false);
    }
}

// Remembers the packet id of a clean-up subscription, so that onSubscribeCb() can tell when the
// broker has accepted it.
void MqttPublisher::subscribe(const QString &filter, bool forCleanUp)
{
    int mid = 0;
    const QByteArray f = filter.toUtf8();
    if (mosquitto_subscribe(m_mosq, &mid, f.constData(), 1) == MOSQ_ERR_SUCCESS && forCleanUp)
        m_cleanUpSubs.insert(mid);
}

void MqttPublisher::rediscover()
{
    // However many "online" arrive, the configurations go out at most once
    // a gap, the last ones late: a flood would otherwise hold this thread
    // and fill the send queue while readings wait.
    if (m_rediscoverDue)
        return;
    const qint64 wait = m_lastDiscovery.isValid() ? RediscoverGapMs - m_lastDiscovery.elapsed() : 0;
    if (wait <= 0) {
        sendDiscovery();
        return;
    }
    m_rediscoverDue = true;
    QTimer::singleShot(int(wait), this, [this] {
        m_rediscoverDue = false;
        if (m_connected && !m_draining)
            sendDiscovery();
    });
}

void MqttPublisher::sendDiscovery()
{
    m_lastDiscovery.start();
    // The modules name the logger's device as the one they are reached
    // through: it is known to Home Assistant before they are.
    m_loggerConfigs.clear();
    for (const RetainedMessage &m : discoveryLoggerConfigs(discoverySetup()))
        if (const int mid = publishRetained(m.topic, m.payload))
            m_loggerConfigs.insert(mid);
    m_modulesPending = true;
    if (m_loggerConfigs.isEmpty())
        sendModuleConfigs();
}

void MqttPublisher::sendModuleConfigs()
{
    if (!std::exchange(m_modulesPending, false))
        return;
    const DiscoverySetup setup = discoverySetup();
    for (int address : std::as_const(m_polled))
        for (const RetainedMessage &m : discoveryConfigs(setup, address))
            publishRetained(m.topic, m.payload);
    updateWriteWatch();
}

void MqttPublisher::onMessage(const mosquitto_message *message)
{
    const QString topic = QString::fromUtf8(message->topic);
    const QByteArray payload(static_cast<const char *>(message->payload), message->payloadlen);
    if (m_config.discovery && topic == discoveryStatusTopic(discoverySetup())) {
        // Home Assistant has started again and forgotten what it was told.
        if (payload == "online")
            rediscover();
        return;
    }
    // What is left behind under this logger's own topics by a run that
    // polled other modules: cleared, so that no module shows that is not on
    // the bus. Only retained messages are such leftovers.
    // Without the list of modules nothing is known to be left behind.
    if (!message->retain || payload.isEmpty() || m_polled.isEmpty())
        return;
    const int address = stateAddress(topic, m_config.prefix);
    if (address >= 0 && !m_polled.contains(address) && !m_modules.contains(address)) {
        publishRetained(topic, QByteArray());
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
        const QString legacy = legacyBenchKey();
        const bool olderKey = !legacy.isEmpty() && node == QStringLiteral("quorvel_") + legacy;
        const bool notPolled = node == discoveryNode(discoverySetup()) &&
                               !discoveryLoggerObject(object) &&
                               !m_polled.contains(discoveryObjectAddress(object));
        if (olderKey || notPolled)
            publishRetained(topic, QByteArray());
    }
}

void MqttPublisher::onDisconnectCb(mosquitto *, void *self, int rc)
{
    auto *p = static_cast<MqttPublisher *>(self);
    // A reason set earlier, such as a refused login, says more than the disconnect that follows
    // it.
    if (!p->m_lost) {
        p->m_lost = true;
        p->m_lostReason =
            rc == 0 ? QStringLiteral("disconnected") : QString::fromUtf8(mosquitto_strerror(rc));
    }
}

void MqttPublisher::onPublishCb(mosquitto *, void *self, int mid)
{
    auto *p = static_cast<MqttPublisher *>(self);
    if (p->m_retainedInflight.remove(mid)) {
        if (p->m_loggerConfigs.remove(mid) && p->m_loggerConfigs.isEmpty())
            p->sendModuleConfigs();
        return;
    }
    const auto it = p->m_inflight.find(mid);
    if (it == p->m_inflight.end())
        return;
    p->m_spool.acknowledge(it.value());
    p->m_inflight.erase(it);
    p->m_shared->inFlight = p->m_inflight.size();
    ++p->m_shared->acknowledged;
    p->pump();
}

void MqttPublisher::onSubscribeCb(mosquitto *, void *self, int mid, int, const int *)
{
    auto *p = static_cast<MqttPublisher *>(self);
    // The first acknowledgement starts the timer; the second does not prolong it.
    if (p->m_cleanUpSubs.contains(mid) && !p->m_endCleanUp.isActive())
        p->m_endCleanUp.start();
}

void MqttPublisher::onMessageCb(mosquitto *, void *self, const mosquitto_message *message)
{
    static_cast<MqttPublisher *>(self)->onMessage(message);
}

void MqttPublisher::onLogCb(mosquitto *, void *self, int level, const char *text)
{
    // level is a bit mask. The text is kept to give connectionFailed() more detail than the return
    // code has.
    if (level & MOSQ_LOG_ERR)
        static_cast<MqttPublisher *>(self)->m_lastLibError = QString::fromUtf8(text);
}

void MqttPublisher::pump()
{
    if (!m_connected || !m_mosq || m_lost || m_draining)
        return;
    MqttSpool::Message m;
    while (m_inflight.size() < Window && m_spool.takeNext(&m)) {
        int mid = 0;
        const int rc = mosquitto_publish(m_mosq, &mid, m.topic.constData(), int(m.payload.size()),
                                         m.payload.constData(), 1, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            m_lost = true;
            m_lostReason = QString::fromUtf8(mosquitto_strerror(rc));
            return;
        }
        m_inflight.insert(mid, m.id);
        m_shared->inFlight = m_inflight.size();
    }
    updateWriteWatch();
}

// Returns the packet id, or 0 if nothing was sent. stop() can wait on either, as 0 is not in
// m_retainedInflight and so counts as done.
int MqttPublisher::publishRetained(const QString &topic, const QByteArray &payload, int qos)
{
    if (!m_connected || !m_mosq)
        return 0;
    const QByteArray t = topic.toUtf8();
    int mid = 0;
    if (mosquitto_publish(m_mosq, &mid, t.constData(), int(payload.size()), payload.constData(),
                          qos, true) != MOSQ_ERR_SUCCESS)
        return 0;
    m_retainedInflight.insert(mid);
    return mid;
}

void MqttPublisher::publishState(int address)
{
    ModuleState &s = m_modules[address];
    // Nothing is lost while offline: the state is kept here and announce() publishes it on the
    // next connect.
    if (!m_connected) {
        s.dirty = true;
        return;
    }
    publishRetained(stateTopic(m_config.prefix, address),
                    statePayload(s.answering, s.haveReading ? &s.latest : nullptr));
    s.dirty = false;
    s.publishedAt = m_clock.elapsed();
}

void MqttPublisher::setHealth(const BusHealth &health)
{
    m_health = health;
    m_healthDirty = true;
    // A negative time means never published. Health that comes too early stays dirty and goes out
    // with publishDue().
    if (m_healthPublishedAt < 0 || m_clock.elapsed() - m_healthPublishedAt >= HealthEveryMs)
        publishHealth();
}

void MqttPublisher::publishHealth()
{
    if (!m_health || !m_connected)
        return;
    // Filled in here, because the spool's depth is known to the publisher and not to whoever
    // reports the bus's health.
    m_health->spoolDepth = m_spool.pending();
    const QByteArray payload = healthJson(*m_health);
    m_healthDirty = false;
    // Unchanged health is not sent, and its time is left alone, so the next real change need not
    // wait out the interval.
    if (payload == m_healthSent)
        return;
    publishRetained(healthTopic(m_config.prefix), payload);
    m_healthSent = payload;
    m_healthPublishedAt = m_clock.elapsed();
    updateWriteWatch();
}

void MqttPublisher::takeReading(const LoggedReading &reading)
{
    ModuleState &s = m_modules[reading.address];
    const bool wasAnswering = s.answering;
    s.latest = reading;
    s.haveReading = true;
    s.answering = true;
    // A module back is told at once; otherwise at most once a state interval.
    if (!wasAnswering || s.publishedAt < 0 ||
        m_clock.elapsed() - s.publishedAt >= m_config.stateIntervalMs)
        publishState(reading.address);
    else
        s.dirty = true;
}

void MqttPublisher::noteReading(const LoggedReading &reading)
{
    takeReading(reading);
    pump();
    if (m_lost)
        afterIo(MOSQ_ERR_SUCCESS);
}

void MqttPublisher::noteReadings(const QList<LoggedReading> &readings)
{
    for (const LoggedReading &r : readings)
        takeReading(r);
    // The states due and the readings go out together, so that their
    // acknowledgements come back together too.
    publishDue();
    pump();
    if (m_lost)
        afterIo(MOSQ_ERR_SUCCESS);
}

void MqttPublisher::publishDue()
{
    const qint64 now = m_clock.elapsed();
    for (auto it = m_modules.begin(); it != m_modules.end(); ++it)
        if (it->dirty && now - it->publishedAt >= m_config.stateIntervalMs)
            publishState(it.key());
    if (m_healthDirty && now - m_healthPublishedAt >= HealthEveryMs)
        publishHealth();
}

void MqttPublisher::setAnswering(int address, bool answering)
{
    ModuleState &s = m_modules[address];
    // A module never published goes out even if the flag already matches. A real change is not
    // held to the once-a-second limit.
    if (s.answering == answering && s.publishedAt >= 0)
        return;
    s.answering = answering;
    publishState(address);
    updateWriteWatch();
}

void MqttPublisher::onHousekeeping()
{
    // Ahead of the client check, so that the spool is looked after without a broker too. The
    // acknowledgements are flushed first, so that the sync after them can cover them.
    m_spool.flushAcks();
    if (++m_ticks % SyncEveryTicks == 0)
        m_spool.sync();
    if (!m_mosq || m_job)
        return;
    if (m_connected) {
        publishDue();
    }
    // Sends the keepalive pings and notices a broker that has stopped answering, which afterIo()
    // then treats as a loss.
    afterIo(mosquitto_loop_misc(m_mosq));
}

bool MqttPublisher::serviceUntil(const std::function<bool()> &done, int timeoutMs)
{
    // Runs the client by hand, bounded: only at the end, when the event loop
    // is about to stop.
    const QDeadlineTimer deadline(timeoutMs);
    while (!done() && m_mosq && m_connected && !m_lost) {
        const int fd = mosquitto_socket(m_mosq);
        const qint64 left = deadline.remainingTime();
        if (fd < 0 || left <= 0)
            break;
#ifdef Q_OS_WIN
        WSAPOLLFD p{SOCKET(fd), short(POLLIN | (mosquitto_want_write(m_mosq) ? POLLOUT : 0)), 0};
        const int r = ::WSAPoll(&p, 1, int(qMin<qint64>(left, 100)));
        if (r < 0)
            break;
#else
        pollfd p{fd, short(POLLIN | (mosquitto_want_write(m_mosq) ? POLLOUT : 0)), 0};
        const int r = ::poll(&p, 1, int(qMin<qint64>(left, 100)));
        if (r < 0 && errno != EINTR)
            break;
#endif
        int rc = MOSQ_ERR_SUCCESS;
        if (r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)))
            rc = mosquitto_loop_read(m_mosq, 64);
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(m_mosq))
            rc = mosquitto_loop_write(m_mosq, 64);
        if (rc != MOSQ_ERR_SUCCESS)
            break;
    }
    return done();
}

// Blocks for about 2.6 s at worst: 2000 ms for what is in flight, then 300 ms each for the goodbye
// and the disconnect. Without an accepted connection it skips all of that; unacknowledged readings
// stay in the spool.
void MqttPublisher::stop()
{
    if (m_stopping)
        return;
    m_retry.stop();
    m_housekeeping.stop();
    if (m_mosq && !m_job && m_connected) {
        // Nothing new goes out; what is in flight has its acknowledgement
        // waited for, so that the spool is left with only what the broker
        // does not have. The goodbye is acknowledged too before the client
        // disconnects: a client gone with packets unread looks to the
        // broker like one that died, and it fires the will.
        m_draining = true;
        // States and health held back by the once-a-second limit go out now, since no tick will
        // follow.
        for (auto it = m_modules.begin(); it != m_modules.end(); ++it)
            if (it->dirty)
                publishState(it.key());
        if (m_healthDirty)
            publishHealth();
        const QDeadlineTimer deadline(GoodbyeMs);
        serviceUntil([this] { return m_inflight.isEmpty() && m_retainedInflight.isEmpty(); },
                     int(deadline.remainingTime()));
        if (m_mosq && m_connected && !m_lost) {
            const int goodbye = publishRetained(statusTopic(m_config.prefix), StatusOffline);
            // Gets what is left of the deadline but at least 300 ms: if the first wait took 1900
            // ms, 100 remain and 300 are used.
            serviceUntil([this, goodbye] { return !m_retainedInflight.contains(goodbye); },
                         int(qMax<qint64>(300, deadline.remainingTime())));
            // An orderly disconnect makes the broker discard the will. The wait after it is for
            // the packet to leave before teardown() closes the socket.
            mosquitto_disconnect(m_mosq);
            serviceUntil([this] { return !mosquitto_want_write(m_mosq); }, 300);
        }
    }
    m_stopping = true;
    teardown();
    m_spool.close();
}
