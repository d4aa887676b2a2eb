#include "logger/mqtt/mqttlink.h"

#include "logger/mqtt/mqttpublisher.h"

#include <QDir>
#include <mosquitto.h>

MqttLink::MqttLink(const MqttConfig &config, QObject *parent) : QObject(parent), config_(config)
{
    // Once per process, before any thread uses the client.
    static const bool initialised = [] {
        mosquitto_lib_init();
        return true;
    }();
    Q_UNUSED(initialised);
    thread_.setObjectName(QStringLiteral("mqtt"));
    healthTimer_.setInterval(1000);
    // Readings of a caller that never says a cycle is over go out anyway.
    flushTimer_.setSingleShot(true);
    flushTimer_.setInterval(FlushWithinMs);
    connect(&flushTimer_, &QTimer::timeout, this, &MqttLink::flush);
    connect(&healthTimer_, &QTimer::timeout, this, &MqttLink::postHealth);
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
    const QString dir = config_.spoolDir.isEmpty() ? defaultSpoolDir : config_.spoolDir;
    if (!QDir().mkpath(dir)) {
        if (error)
            *error = QStringLiteral("--mqtt-spool: cannot create the folder '%1'").arg(dir);
        return false;
    }
    spoolPath_ = QDir(dir).absoluteFilePath(spoolFileName(config_));
    publisher_ = new MqttPublisher(config_);
    connect(publisher_, &MqttPublisher::logLine, this, &MqttLink::logLine);
    connect(publisher_, &MqttPublisher::connectedChanged, this, &MqttLink::connectedChanged);
    publisher_->moveToThread(&thread_);
    connect(&thread_, &QThread::finished, publisher_, &QObject::deleteLater);
    thread_.start();
    publisher_->setModules(modules_);
    bool ok = false;
    QString why;
    // The spool is opened before this returns, as a spool that cannot be
    // had refuses the start; the broker is only ever waited for on the
    // publisher's thread.
    QMetaObject::invokeMethod(
        publisher_, [&] { ok = publisher_->openSpool(spoolPath_, &why); },
        Qt::BlockingQueuedConnection);
    if (!ok) {
        if (error)
            *error = QStringLiteral("--mqtt-spool: ") + why;
        stop();
        return false;
    }
    QMetaObject::invokeMethod(publisher_, &MqttPublisher::connectNow, Qt::QueuedConnection);
    return true;
}

void MqttLink::stop()
{
    if (!publisher_)
        return;
    flush();
    healthTimer_.stop();
    if (healthPending_) {
        healthPending_ = false;
        QMetaObject::invokeMethod(
            publisher_, [p = publisher_, h = health_] { p->setHealth(h); }, Qt::QueuedConnection);
    }
    qint64 left = 0;
    QMetaObject::invokeMethod(
        publisher_,
        [p = publisher_, &left] {
            left = p->waiting();
            p->stop();
        },
        Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
    publisher_ = nullptr;
    // Told here, on the caller's thread, so that the line is out before it exits.
    if (left > 0)
        emit logLine(QStringLiteral("MQTT: %1 reading(s) not yet acknowledged stay in the spool "
                                    "%2 for the next start")
                         .arg(left)
                         .arg(spoolPath_));
}

void MqttLink::submit(const MqttReading &reading)
{
    if (!publisher_)
        return;
    // On disk before this returns, as the journal is: a crash right after
    // loses nothing. Sending is left to the publisher's thread, batched:
    // woken once for all the readings of a bus cycle rather than for each.
    publisher_->spoolReading(reading);
    pending_.push_back(reading);
    if (!batched_)
        flush();
    else if (!flushTimer_.isActive())
        flushTimer_.start();
}

void MqttLink::flush()
{
    flushTimer_.stop();
    if (!publisher_ || pending_.isEmpty())
        return;
    QMetaObject::invokeMethod(
        publisher_,
        [p = publisher_, batch = std::exchange(pending_, {})] { p->noteReadings(batch); },
        Qt::QueuedConnection);
}

void MqttLink::setAnswering(int address, bool answering)
{
    if (!publisher_)
        return;
    flush(); // the readings before it come first
    QMetaObject::invokeMethod(
        publisher_, [p = publisher_, address, answering] { p->setAnswering(address, answering); },
        Qt::QueuedConnection);
}

void MqttLink::setHealth(const BusHealth &health)
{
    if (!publisher_)
        return;
    // A poll that failed since the last word: the module's state says so
    // within the interval, not only once the bus cycle counts it lost. Its
    // next reading says it answers again.
    for (const ModuleHealth &m : health.modules) {
        const quint64 failures = m.bad + m.missed;
        auto it = failures_.find(m.address);
        if (it != failures_.end() && failures > it.value())
            setAnswering(m.address, false);
        failures_[m.address] = failures;
    }
    // At most once a second to the publisher's thread: the bus changes its
    // health with every poll.
    health_ = health;
    healthPending_ = true;
    if (!healthTimer_.isActive()) {
        postHealth();
        healthTimer_.start();
    }
}

void MqttLink::postHealth()
{
    if (!publisher_ || !healthPending_) {
        healthTimer_.stop();
        return;
    }
    healthPending_ = false;
    QMetaObject::invokeMethod(
        publisher_, [p = publisher_, h = health_] { p->setHealth(h); }, Qt::QueuedConnection);
}

qint64 MqttLink::waiting() const
{
    return publisher_ ? publisher_->waiting() : 0;
}

qint64 MqttLink::acknowledged() const
{
    return publisher_ ? publisher_->acknowledged() : 0;
}
