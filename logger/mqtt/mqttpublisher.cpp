#include "logger/mqtt/mqttpublisher.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <mosquitto.h>
#include <poll.h>

namespace
{

constexpr int HousekeepingMs = 250;
constexpr int SyncEveryTicks = 4; // the spool reaches the disk at least once a second
constexpr int BackoffFirstMs = 250;
constexpr int BackoffCapMs = 3000;
constexpr int ConnectDeadlineMs = 10000;
constexpr qint64 StateEveryMs = 1000;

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

MqttPublisher::MqttPublisher(const MqttConfig &config, QObject *parent)
    : QObject(parent), config_(config), housekeeping_(this), retry_(this), connectDeadline_(this)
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
    clock_.start();
}

MqttPublisher::~MqttPublisher()
{
    teardown();
    spool_.close();
}

bool MqttPublisher::start(const QString &spoolPath, QString *error)
{
    QString notes;
    if (!spool_.open(spoolPath, config_.spoolCap, error, &notes))
        return false;
    emit logLine(QStringLiteral("MQTT: publishing to %1 under %2/ (spool %3, %4 waiting)")
                     .arg(brokerText(config_.broker), config_.prefix, spoolPath)
                     .arg(spool_.pending()));
    if (!notes.isEmpty())
        emit logLine(QStringLiteral("MQTT: ") + notes);
    housekeeping_.start();
    downSince_.start();
    connectNow();
    return true;
}

void MqttPublisher::report(const QString &kind, const QString &line)
{
    // The details of one failure vary from try to try (where in the
    // handshake it broke); the kind is what a reader needs told once.
    if (kind == lastProblem_)
        return;
    lastProblem_ = kind;
    emit logLine(line);
}

void MqttPublisher::connectNow()
{
    if (stopping_ || mosq_)
        return;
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
    mosquitto_connect_callback_set(mosq_, &MqttPublisher::onConnectCb);
    mosquitto_disconnect_callback_set(mosq_, &MqttPublisher::onDisconnectCb);
    mosquitto_publish_callback_set(mosq_, &MqttPublisher::onPublishCb);
    mosquitto_log_callback_set(mosq_, &MqttPublisher::onLogCb);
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
    const QByteArray host = config_.broker.host.toUtf8();
    const int rc = mosquitto_connect_async(mosq_, host.constData(), config_.broker.port,
                                           config_.keepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        const QString why = rc == MOSQ_ERR_ERRNO ? QString::fromLocal8Bit(std::strerror(errno))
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
    if (!mosq_)
        return;
    afterIo(mosquitto_loop_read(mosq_, 64));
}

void MqttPublisher::onWritable()
{
    if (!mosq_)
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
    if (mosq_) {
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
    }
    inflight_.clear();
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
    teardown();
    if (stopping_)
        return;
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
    const int delay = qMin(BackoffCapMs, BackoffFirstMs << shift);
    ++attempts_;
    retry_.start(delay);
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
    const bool back = p->everConnected_;
    p->connected_ = true;
    p->everConnected_ = true;
    p->attempts_ = 0;
    p->lastProblem_.clear();
    const QString broker = brokerText(p->config_.broker);
    if (back)
        emit p->logLine(QStringLiteral("MQTT: the broker %1 is back after %2 s; sending %3 "
                                       "waiting reading(s)")
                            .arg(broker)
                            .arg(double(p->downSince_.elapsed()) / 1000.0, 0, 'f', 1)
                            .arg(p->spool_.pending()));
    else
        emit p->logLine(QStringLiteral("MQTT: connected to %1; %2 waiting reading(s)")
                            .arg(broker)
                            .arg(p->spool_.pending()));
    emit p->connectedChanged(true);
    p->publishRetained(statusTopic(p->config_.prefix), QByteArray(StatusOnline));
    for (auto it = p->modules_.begin(); it != p->modules_.end(); ++it)
        p->publishState(it.key());
    p->spool_.rewind();
    p->pump();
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
    const auto it = p->inflight_.find(mid);
    if (it == p->inflight_.end())
        return;
    p->spool_.acknowledge(it.value());
    p->inflight_.erase(it);
    ++p->acknowledged_;
    p->pump();
}

void MqttPublisher::onLogCb(mosquitto *, void *self, int level, const char *text)
{
    if (level & MOSQ_LOG_ERR)
        static_cast<MqttPublisher *>(self)->lastLibError_ = QString::fromUtf8(text);
}

void MqttPublisher::pump()
{
    if (!connected_ || !mosq_ || lost_)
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

void MqttPublisher::publishRetained(const QString &topic, const QByteArray &payload)
{
    if (!connected_ || !mosq_)
        return;
    const QByteArray t = topic.toUtf8();
    mosquitto_publish(mosq_, nullptr, t.constData(), int(payload.size()), payload.constData(), 1,
                      true);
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

void MqttPublisher::noteReading(const MqttReading &reading)
{
    ModuleState &s = modules_[reading.address];
    s.latest = reading;
    s.haveReading = true;
    s.answering = true;
    if (s.publishedAt < 0 || clock_.elapsed() - s.publishedAt >= StateEveryMs)
        publishState(reading.address);
    else
        s.dirty = true;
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
    if (!mosq_)
        return;
    if (connected_) {
        const qint64 now = clock_.elapsed();
        for (auto it = modules_.begin(); it != modules_.end(); ++it)
            if (it->dirty && now - it->publishedAt >= StateEveryMs)
                publishState(it.key());
    }
    afterIo(mosquitto_loop_misc(mosq_));
}

void MqttPublisher::stop()
{
    if (stopping_)
        return;
    retry_.stop();
    housekeeping_.stop();
    if (mosq_ && connected_) {
        for (auto it = modules_.begin(); it != modules_.end(); ++it)
            if (it->dirty)
                publishState(it.key());
        publishRetained(statusTopic(config_.prefix), QByteArray(StatusOffline));
        mosquitto_disconnect(mosq_);
        // Hand the last packets to the kernel; bounded, as this runs on exit.
        const int fd = mosquitto_socket(mosq_);
        QElapsedTimer t;
        t.start();
        while (fd >= 0 && mosquitto_want_write(mosq_) && t.elapsed() < 1000) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, int(1000 - t.elapsed())) <= 0)
                break;
            if (mosquitto_loop_write(mosq_, 64) != MOSQ_ERR_SUCCESS)
                break;
        }
    }
    stopping_ = true;
    teardown();
    spool_.close();
}
