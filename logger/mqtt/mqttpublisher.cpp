#include "logger/mqtt/mqttpublisher.h"

#include <QDeadlineTimer>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <mosquitto.h>
#include <mutex>
#include <poll.h>
#include <thread>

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
constexpr qint64 StateEveryMs = 1000;
constexpr qint64 HealthEveryMs = 1000;
// What was left behind by another configuration arrives right after the
// subscription; then it is dropped again, as the logger's own retained
// messages would only come back.
constexpr int CleanUpForMs = 2000;
constexpr int GoodbyeMs = 2000;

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

// One look-up and connect on a thread of its own. The client is the
// thread's until it reports back; should the publisher give up on it first
// (it stops, say, while the name server is slow), the thread disposes of it.
struct MqttPublisher::ConnectJob {
    std::mutex mutex;
    MqttPublisher *owner = nullptr; // null once given up on
    mosquitto *client = nullptr;
};

MqttPublisher::MqttPublisher(const MqttConfig &config, QObject *parent)
    : QObject(parent), config_(config), housekeeping_(this), retry_(this), connectDeadline_(this),
      stable_(this), endCleanUp_(this)
{
    housekeeping_.setInterval(HousekeepingMs);
    connect(&housekeeping_, &QTimer::timeout, this, &MqttPublisher::onHousekeeping);
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &MqttPublisher::connectNow);
    connectDeadline_.setSingleShot(true);
    connectDeadline_.setInterval(ConnectDeadlineMs);
    connect(&connectDeadline_, &QTimer::timeout, this, [this] {
        connectionFailed(QStringLiteral("no answer within %1 s").arg(ConnectDeadlineMs / 1000));
    });
    stable_.setSingleShot(true);
    stable_.setInterval(StableMs);
    connect(&stable_, &QTimer::timeout, this, &MqttPublisher::becameStable);
    endCleanUp_.setSingleShot(true);
    endCleanUp_.setInterval(CleanUpForMs);
    connect(&endCleanUp_, &QTimer::timeout, this, [this] {
        if (!mosq_ || !connected_)
            return;
        if (std::exchange(cleanUpSubs_, {}).isEmpty())
            return;
        const QByteArray state = (config_.prefix + QStringLiteral("/+/state")).toUtf8();
        mosquitto_unsubscribe(mosq_, nullptr, state.constData());
        if (config_.discovery) {
            const QByteArray configs = discoveryConfigFilter(discoverySetup()).toUtf8();
            mosquitto_unsubscribe(mosq_, nullptr, configs.constData());
        }
        updateWriteWatch();
    });
    clock_.start();
}

MqttPublisher::~MqttPublisher()
{
    teardown();
    spool_.close();
}

bool MqttPublisher::openSpool(const QString &spoolPath, QString *error)
{
    QString notes;
    if (!spool_.open(spoolPath, config_.spoolCap, error, &notes))
        return false;
    emit logLine(QStringLiteral("MQTT: publishing to %1 under %2/ as client '%3' (spool %4, %5 "
                                "waiting)")
                     .arg(brokerText(config_.broker), config_.prefix, config_.clientId, spoolPath)
                     .arg(spool_.pending()));
    if (!notes.isEmpty())
        emit logLine(QStringLiteral("MQTT: ") + notes);
    return true;
}

bool MqttPublisher::start(const QString &spoolPath, QString *error)
{
    if (!openSpool(spoolPath, error))
        return false;
    connectNow();
    return true;
}

DiscoverySetup MqttPublisher::discoverySetup() const
{
    return {config_.discoveryPrefix, config_.prefix, benchKey(config_.machineId, config_.prefix),
            QStringLiteral(QUORVEL_VERSION)};
}

void MqttPublisher::report(const QString &kind, const QString &line)
{
    // The details of one failure vary from try to try (where in the
    // handshake it broke); the kind is what a reader needs told once.
    if (kind == lastProblem_)
        return;
    lastProblem_ = kind;
    downTold_ = true;
    emit logLine(line);
}

void MqttPublisher::connectNow()
{
    if (stopping_ || mosq_)
        return;
    if (!housekeeping_.isActive()) {
        housekeeping_.start();
        downSince_.start();
    }
    const QByteArray id = config_.clientId.toUtf8();
    mosq_ = mosquitto_new(id.constData(), true, this);
    if (!mosq_) {
        connectionFailed(QStringLiteral("cannot create the client: %1")
                             .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    lastLibError_.clear();
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(mosq_, 0); // bounded by Window here
    if (!config_.user.isEmpty()) {
        const QByteArray user = config_.user.toUtf8();
        mosquitto_username_pw_set(mosq_, user.constData(),
                                  config_.password.isEmpty() ? nullptr
                                                             : config_.password.constData());
    }
    const QByteArray status = statusTopic(config_.prefix).toUtf8();
    mosquitto_will_set(mosq_, status.constData(), int(std::strlen(StatusOffline)), StatusOffline, 1,
                       true);
    if (config_.broker.tls) {
        const QByteArray ca = QFile::encodeName(config_.caFile);
        const QByteArray cert = QFile::encodeName(config_.certFile);
        const QByteArray key = QFile::encodeName(config_.keyFile);
        int rc = MOSQ_ERR_SUCCESS;
        if (ca.isEmpty())
            mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        if (!ca.isEmpty() || !cert.isEmpty())
            rc = mosquitto_tls_set(mosq_, ca.isEmpty() ? nullptr : ca.constData(),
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
    // likes: it runs on a thread of its own, and this loop goes on.
    auto job = std::make_shared<ConnectJob>();
    job->owner = this;
    job->client = mosq_;
    job_ = job;
    std::thread([job, host = config_.broker.host.toUtf8(), port = config_.broker.port,
                 keepAlive = config_.keepAliveSeconds] {
        const int rc = mosquitto_connect_async(job->client, host.constData(), port, keepAlive);
        const int error = errno;
        std::lock_guard lock(job->mutex);
        if (job->owner)
            QMetaObject::invokeMethod(
                job->owner, [o = job->owner, job, rc, error] { o->connectStarted(job, rc, error); },
                Qt::QueuedConnection);
        else
            mosquitto_destroy(job->client);
    }).detach();
}

void MqttPublisher::abandonConnect()
{
    if (!job_)
        return;
    std::lock_guard lock(job_->mutex);
    job_->owner = nullptr;
    job_.reset();
    mosq_ = nullptr; // the thread's now
}

void MqttPublisher::connectStarted(const std::shared_ptr<ConnectJob> &job, int rc, int error)
{
    if (job != job_) {
        // Given up on after the thread had reported back: disposed of here.
        mosquitto_destroy(job->client);
        return;
    }
    job_.reset();
    mosquitto_connect_callback_set(mosq_, &MqttPublisher::onConnectCb);
    mosquitto_disconnect_callback_set(mosq_, &MqttPublisher::onDisconnectCb);
    mosquitto_publish_callback_set(mosq_, &MqttPublisher::onPublishCb);
    mosquitto_subscribe_callback_set(mosq_, &MqttPublisher::onSubscribeCb);
    mosquitto_message_callback_set(mosq_, &MqttPublisher::onMessageCb);
    mosquitto_log_callback_set(mosq_, &MqttPublisher::onLogCb);
    if (rc != MOSQ_ERR_SUCCESS) {
        const QString why = rc == MOSQ_ERR_ERRNO ? QString::fromLocal8Bit(std::strerror(error))
                                                 : QString::fromUtf8(mosquitto_strerror(rc));
        connectionFailed(why);
        return;
    }
    watchSocket();
    connectDeadline_.start();
}

void MqttPublisher::watchSocket()
{
    const int fd = mosquitto_socket(mosq_);
    if (fd < 0)
        return;
    readWatch_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(readWatch_.get(), &QSocketNotifier::activated, this, &MqttPublisher::onReadable);
    writeWatch_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    connect(writeWatch_.get(), &QSocketNotifier::activated, this, &MqttPublisher::onWritable);
    updateWriteWatch();
}

void MqttPublisher::updateWriteWatch()
{
    if (writeWatch_)
        writeWatch_->setEnabled(mosq_ && (mosquitto_want_write(mosq_) || !connected_));
}

void MqttPublisher::onReadable()
{
    if (!mosq_ || job_)
        return;
    afterIo(mosquitto_loop_read(mosq_, 64));
}

void MqttPublisher::onWritable()
{
    if (!mosq_ || job_)
        return;
    afterIo(mosquitto_loop_write(mosq_, 64));
}

void MqttPublisher::afterIo(int rc)
{
    if (rc != MOSQ_ERR_SUCCESS && !lost_) {
        lost_ = true;
        if (rc == MOSQ_ERR_ERRNO)
            lostReason_ = QString::fromLocal8Bit(std::strerror(errno));
        else if (rc == MOSQ_ERR_TLS)
            lostReason_ = QStringLiteral("TLS failed");
        else
            lostReason_ = QString::fromUtf8(mosquitto_strerror(rc));
    }
    if (lost_) {
        QString why = lostReason_;
        lost_ = false;
        connectionFailed(why);
        return;
    }
    updateWriteWatch();
}

void MqttPublisher::teardown()
{
    readWatch_.reset();
    writeWatch_.reset();
    connectDeadline_.stop();
    stable_.stop();
    endCleanUp_.stop();
    if (job_)
        abandonConnect();
    if (mosq_) {
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
    }
    inflight_.clear();
    retainedInflight_.clear();
    cleanUpSubs_.clear();
    if (connected_) {
        connected_ = false;
        downSince_.start();
        emit connectedChanged(false);
    }
}

void MqttPublisher::connectionFailed(const QString &reason)
{
    const bool wasConnected = connected_;
    const bool told = std::exchange(told_, false);
    // Closed soon after it was accepted: counted, and the backoff goes on
    // growing instead of starting afresh.
    const bool shortLived = wasConnected && stable_.isActive();
    teardown();
    if (stopping_)
        return;
    if (shortLived && ++shortInRow_ == ShortBeforeTakeOver && !takeOverTold_) {
        takeOverTold_ = true;
        emit logLine(QStringLiteral("MQTT: the broker %1 keeps closing the connection right after "
                                    "accepting it; most likely another client uses the client id "
                                    "'%2': give each logger its own with --mqtt-client-id. "
                                    "Retrying less often; readings wait in the spool")
                         .arg(brokerText(config_.broker), config_.clientId));
    }
    if (told) {
        scheduleRetry();
        return;
    }
    QString detail = reason;
    if (!lastLibError_.isEmpty() && !detail.contains(lastLibError_))
        detail += QStringLiteral(": ") + lastLibError_;
    const QString broker = brokerText(config_.broker);
    if (config_.broker.tls && (detail.contains(QLatin1String("certificate verify failed")) ||
                               detail.contains(QLatin1String("verify")))) {
        report(QStringLiteral("tls"),
               QStringLiteral("MQTT: TLS with %1 failed: the broker's certificate could not be "
                              "verified against %2 (%3); readings wait in the spool, retrying")
                   .arg(broker,
                        config_.caFile.isEmpty() ? QStringLiteral("the system's CA store")
                                                 : config_.caFile,
                        detail));
    } else if (wasConnected) {
        report(QStringLiteral("down"),
               QStringLiteral("MQTT: lost the broker %1 (%2); readings wait in the spool, "
                              "retrying")
                   .arg(broker, detail));
    } else {
        report(QStringLiteral("down"),
               QStringLiteral("MQTT: cannot reach the broker %1 (%2); readings wait in the "
                              "spool, retrying")
                   .arg(broker, detail));
    }
    scheduleRetry();
}

void MqttPublisher::scheduleRetry()
{
    const int shift = qMin(attempts_, 8);
    const int cap = shortInRow_ >= ShortBeforeTakeOver ? ShortBackoffCapMs : BackoffCapMs;
    const int delay = qMin(cap, BackoffFirstMs << shift);
    ++attempts_;
    retry_.start(delay);
}

void MqttPublisher::becameStable()
{
    attempts_ = 0;
    shortInRow_ = 0;
    takeOverTold_ = false;
    lastProblem_.clear();
}

void MqttPublisher::onConnectCb(mosquitto *, void *self, int rc)
{
    auto *p = static_cast<MqttPublisher *>(self);
    p->connectDeadline_.stop();
    if (rc != 0) {
        QString why = QString::fromUtf8(mosquitto_connack_string(rc));
        if (rc == 4 || rc == 5) {
            const QString user = p->config_.user.isEmpty()
                                     ? QStringLiteral("without a user name")
                                     : QStringLiteral("of user '%1'").arg(p->config_.user);
            p->report(QStringLiteral("login"),
                      QStringLiteral("MQTT: the broker %1 refused the login %2 (%3); readings "
                                     "wait in the spool, retrying")
                          .arg(brokerText(p->config_.broker), user, why));
            p->told_ = true; // the failure below adds no line of its own
        }
        p->lost_ = true;
        p->lostReason_ = why;
        return;
    }
    const bool first = !p->everConnected_;
    p->connected_ = true;
    p->everConnected_ = true;
    p->stable_.start();
    const QString broker = brokerText(p->config_.broker);
    if (first)
        emit p->logLine(QStringLiteral("MQTT: connected to %1; %2 waiting reading(s)")
                            .arg(broker)
                            .arg(p->spool_.pending()));
    else if (std::exchange(p->downTold_, false))
        emit p->logLine(QStringLiteral("MQTT: the broker %1 is back after %2 s; sending %3 "
                                       "waiting reading(s)")
                            .arg(broker)
                            .arg(double(p->downSince_.elapsed()) / 1000.0, 0, 'f', 1)
                            .arg(p->spool_.pending()));
    if (p->lastProblem_ == QLatin1String("login") || p->lastProblem_ == QLatin1String("tls"))
        p->lastProblem_.clear(); // that problem is solved; a loss is told anew
    emit p->connectedChanged(true);
    p->announce();
    p->spool_.rewind();
    p->pump();
}

void MqttPublisher::announce()
{
    publishRetained(statusTopic(config_.prefix), QByteArray(StatusOnline));
    for (auto it = modules_.begin(); it != modules_.end(); ++it)
        publishState(it.key());
    healthSent_.clear();
    publishHealth();
    // A clean session: subscriptions are made again on every connection.
    subscribe(config_.prefix + QStringLiteral("/+/state"), true);
    if (config_.discovery) {
        sendDiscovery();
        subscribe(discoveryConfigFilter(discoverySetup()), true);
        subscribe(discoveryStatusTopic(discoverySetup()), false);
    }
}

void MqttPublisher::subscribe(const QString &filter, bool forCleanUp)
{
    int mid = 0;
    const QByteArray f = filter.toUtf8();
    if (mosquitto_subscribe(mosq_, &mid, f.constData(), 1) == MOSQ_ERR_SUCCESS && forCleanUp)
        cleanUpSubs_.insert(mid);
}

void MqttPublisher::sendDiscovery()
{
    const DiscoverySetup setup = discoverySetup();
    for (int address : std::as_const(polled_))
        for (const RetainedMessage &m : discoveryConfigs(setup, address))
            publishRetained(m.topic, m.payload);
}

void MqttPublisher::onMessage(const mosquitto_message *message)
{
    const QString topic = QString::fromUtf8(message->topic);
    const QByteArray payload(static_cast<const char *>(message->payload), message->payloadlen);
    if (config_.discovery && topic == discoveryStatusTopic(discoverySetup())) {
        // Home Assistant has started again and forgotten what it was told.
        if (payload == "online")
            sendDiscovery();
        return;
    }
    // What is left behind under this logger's own topics by a run that
    // polled other modules: cleared, so that no module shows that is not on
    // the bus. Only retained messages are such leftovers.
    // Without the list of modules nothing is known to be left behind.
    if (!message->retain || payload.isEmpty() || polled_.isEmpty())
        return;
    const int address = stateAddress(topic, config_.prefix);
    if (address >= 0 && !polled_.contains(address) && !modules_.contains(address)) {
        publishRetained(topic, QByteArray());
        return;
    }
    if (config_.discovery) {
        const QString head = discoveryConfigFilter(discoverySetup()).chopped(8); // "+/config"
        if (topic.startsWith(head) && topic.endsWith(QLatin1String("/config"))) {
            const QString object = topic.mid(head.size(), topic.size() - head.size() - 7);
            if (!polled_.contains(discoveryObjectAddress(object)))
                publishRetained(topic, QByteArray());
        }
    }
}

void MqttPublisher::onDisconnectCb(mosquitto *, void *self, int rc)
{
    auto *p = static_cast<MqttPublisher *>(self);
    if (!p->lost_) {
        p->lost_ = true;
        p->lostReason_ =
            rc == 0 ? QStringLiteral("disconnected") : QString::fromUtf8(mosquitto_strerror(rc));
    }
}

void MqttPublisher::onPublishCb(mosquitto *, void *self, int mid)
{
    auto *p = static_cast<MqttPublisher *>(self);
    if (p->retainedInflight_.remove(mid))
        return;
    const auto it = p->inflight_.find(mid);
    if (it == p->inflight_.end())
        return;
    p->spool_.acknowledge(it.value());
    p->inflight_.erase(it);
    ++p->acknowledged_;
    p->pump();
}

void MqttPublisher::onSubscribeCb(mosquitto *, void *self, int mid, int, const int *)
{
    auto *p = static_cast<MqttPublisher *>(self);
    if (p->cleanUpSubs_.contains(mid) && !p->endCleanUp_.isActive())
        p->endCleanUp_.start();
}

void MqttPublisher::onMessageCb(mosquitto *, void *self, const mosquitto_message *message)
{
    static_cast<MqttPublisher *>(self)->onMessage(message);
}

void MqttPublisher::onLogCb(mosquitto *, void *self, int level, const char *text)
{
    if (level & MOSQ_LOG_ERR)
        static_cast<MqttPublisher *>(self)->lastLibError_ = QString::fromUtf8(text);
}

void MqttPublisher::pump()
{
    if (!connected_ || !mosq_ || lost_ || draining_)
        return;
    MqttSpool::Message m;
    while (inflight_.size() < Window && spool_.takeNext(&m)) {
        int mid = 0;
        const int rc = mosquitto_publish(mosq_, &mid, m.topic.constData(), int(m.payload.size()),
                                         m.payload.constData(), 1, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            lost_ = true;
            lostReason_ = QString::fromUtf8(mosquitto_strerror(rc));
            return;
        }
        inflight_.insert(mid, m.id);
    }
    updateWriteWatch();
}

int MqttPublisher::publishRetained(const QString &topic, const QByteArray &payload, int qos)
{
    if (!connected_ || !mosq_)
        return 0;
    const QByteArray t = topic.toUtf8();
    int mid = 0;
    if (mosquitto_publish(mosq_, &mid, t.constData(), int(payload.size()), payload.constData(), qos,
                          true) != MOSQ_ERR_SUCCESS)
        return 0;
    retainedInflight_.insert(mid);
    return mid;
}

void MqttPublisher::publishState(int address)
{
    ModuleState &s = modules_[address];
    if (!connected_) {
        s.dirty = true;
        return;
    }
    publishRetained(stateTopic(config_.prefix, address),
                    statePayload(s.answering, s.haveReading ? &s.latest : nullptr));
    s.dirty = false;
    s.publishedAt = clock_.elapsed();
}

void MqttPublisher::setHealth(const BusHealth &health)
{
    health_ = health;
    healthDirty_ = true;
    if (healthPublishedAt_ < 0 || clock_.elapsed() - healthPublishedAt_ >= HealthEveryMs)
        publishHealth();
}

void MqttPublisher::publishHealth()
{
    if (!health_ || !connected_)
        return;
    health_->spoolDepth = spool_.pending();
    const QByteArray payload = healthJson(*health_);
    healthDirty_ = false;
    if (payload == healthSent_)
        return;
    publishRetained(healthTopic(config_.prefix), payload);
    healthSent_ = payload;
    healthPublishedAt_ = clock_.elapsed();
    updateWriteWatch();
}

void MqttPublisher::submit(const MqttReading &reading)
{
    spoolReading(reading);
    noteReading(reading);
}

void MqttPublisher::spoolReading(const MqttReading &reading)
{
    const QByteArray topic = readingTopic(config_.prefix, reading.address).toUtf8();
    const MqttSpool::Append r = spool_.append(topic, readingPayload(reading));
    if (r == MqttSpool::Append::Full && !spoolFull_) {
        spoolFull_ = true;
        emit logLine(QStringLiteral("MQTT: the spool %1 reached its cap of %2; readings still "
                                    "go into the workbooks but not to the broker until it drains")
                         .arg(spool_.path(), sizeText(spool_.cap())));
    } else if (r == MqttSpool::Append::Failed && !spoolFailing_) {
        spoolFailing_ = true;
        emit logLine(QStringLiteral("MQTT: %1; readings still go into the workbooks but not to "
                                    "the broker")
                         .arg(spool_.lastError()));
    } else if (r == MqttSpool::Append::Stored && (spoolFull_ || spoolFailing_)) {
        spoolFull_ = false;
        spoolFailing_ = false;
        emit logLine(QStringLiteral("MQTT: the spool %1 takes readings again").arg(spool_.path()));
    }
}

void MqttPublisher::takeReading(const MqttReading &reading)
{
    ModuleState &s = modules_[reading.address];
    const bool wasAnswering = s.answering;
    s.latest = reading;
    s.haveReading = true;
    s.answering = true;
    // A module back is told at once; otherwise at most once a second.
    if (!wasAnswering || s.publishedAt < 0 || clock_.elapsed() - s.publishedAt >= StateEveryMs)
        publishState(reading.address);
    else
        s.dirty = true;
}

void MqttPublisher::noteReading(const MqttReading &reading)
{
    takeReading(reading);
    pump();
    if (lost_)
        afterIo(MOSQ_ERR_SUCCESS);
}

void MqttPublisher::noteReadings(const QList<MqttReading> &readings)
{
    for (const MqttReading &r : readings)
        takeReading(r);
    // The states due and the readings go out together, so that their
    // acknowledgements come back together too.
    const qint64 now = clock_.elapsed();
    for (auto it = modules_.begin(); it != modules_.end(); ++it)
        if (it->dirty && now - it->publishedAt >= StateEveryMs)
            publishState(it.key());
    if (healthDirty_ && now - healthPublishedAt_ >= HealthEveryMs)
        publishHealth();
    pump();
    if (lost_)
        afterIo(MOSQ_ERR_SUCCESS);
}

void MqttPublisher::setAnswering(int address, bool answering)
{
    ModuleState &s = modules_[address];
    if (s.answering == answering && s.publishedAt >= 0)
        return;
    s.answering = answering;
    publishState(address);
    updateWriteWatch();
}

void MqttPublisher::onHousekeeping()
{
    spool_.flushAcks();
    if (++ticks_ % SyncEveryTicks == 0)
        spool_.sync();
    if (!mosq_ || job_)
        return;
    if (connected_) {
        const qint64 now = clock_.elapsed();
        for (auto it = modules_.begin(); it != modules_.end(); ++it)
            if (it->dirty && now - it->publishedAt >= StateEveryMs)
                publishState(it.key());
        if (healthDirty_ && now - healthPublishedAt_ >= HealthEveryMs)
            publishHealth();
    }
    afterIo(mosquitto_loop_misc(mosq_));
}

bool MqttPublisher::serviceUntil(const std::function<bool()> &done, int timeoutMs)
{
    // Runs the client by hand, bounded: only at the end, when the event loop
    // is about to stop.
    const QDeadlineTimer deadline(timeoutMs);
    while (!done() && mosq_ && connected_ && !lost_) {
        const int fd = mosquitto_socket(mosq_);
        const qint64 left = deadline.remainingTime();
        if (fd < 0 || left <= 0)
            break;
        pollfd p{fd, short(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0};
        const int r = ::poll(&p, 1, int(qMin<qint64>(left, 100)));
        if (r < 0 && errno != EINTR)
            break;
        int rc = MOSQ_ERR_SUCCESS;
        if (r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)))
            rc = mosquitto_loop_read(mosq_, 64);
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_))
            rc = mosquitto_loop_write(mosq_, 64);
        if (rc != MOSQ_ERR_SUCCESS)
            break;
    }
    return done();
}

void MqttPublisher::stop()
{
    if (stopping_)
        return;
    retry_.stop();
    housekeeping_.stop();
    if (mosq_ && !job_ && connected_) {
        // Nothing new goes out; what is in flight has its acknowledgement
        // waited for, so that the spool is left with only what the broker
        // does not have. The goodbye is acknowledged too before the client
        // disconnects: a client gone with packets unread looks to the
        // broker like one that died, and it fires the will.
        draining_ = true;
        for (auto it = modules_.begin(); it != modules_.end(); ++it)
            if (it->dirty)
                publishState(it.key());
        if (healthDirty_)
            publishHealth();
        const QDeadlineTimer deadline(GoodbyeMs);
        serviceUntil([this] { return inflight_.isEmpty() && retainedInflight_.isEmpty(); },
                     int(deadline.remainingTime()));
        if (mosq_ && connected_ && !lost_) {
            const int goodbye = publishRetained(statusTopic(config_.prefix), StatusOffline);
            serviceUntil([this, goodbye] { return !retainedInflight_.contains(goodbye); },
                         int(qMax<qint64>(300, deadline.remainingTime())));
            mosquitto_disconnect(mosq_);
            serviceUntil([this] { return !mosquitto_want_write(mosq_); }, 300);
        }
    }
    stopping_ = true;
    teardown();
    spool_.close();
}
