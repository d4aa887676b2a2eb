#pragma once

#include "logger/core/eventlevel.h"
#include "logger/core/health.h"
#include "logger/mqtt/core/mqttconfig.h"
#include "logger/mqtt/core/mqttpayload.h"
#include "recording/core/workerthread.h"

#include <QHash>
#include <QObject>
#include <QTimer>
#include <memory>

class MqttClient;
struct MqttShared;

// The client of the broker on a thread of its own, so that no broker,
// network or spool disk can hold up the caller: submit() only spools the
// reading and queues it. The caller reaches the client through queued
// calls alone; the spool, which takes its own lock, is the one thing both
// threads touch.
class MqttLink : public QObject
{
    Q_OBJECT
public:
    explicit MqttLink(const MqttConfig &config, QObject *parent = nullptr);
    ~MqttLink() override;

    // The modules polled, before start(): what the broker holds for others
    // under the prefix is cleared.
    void setModules(const QList<int> &addresses) { m_modules = addresses; }
    // Opens the spool (defaultSpoolDir unless the config names one) and
    // starts connecting, without waiting for the broker or its name. Returns
    // false with a reason if the spool cannot be had.
    bool start(const QString &defaultSpoolDir, QString *error);
    // Waits (about 2 s at most) for what is in flight, says goodbye to the
    // broker and closes the spool; waits for that.
    void stop();

    // Spools the reading at once and hands it to the MQTT thread;
    // batched, at the next flush() (at the latest FlushWithinMs later).
    void submit(const LoggedReading &reading);
    // The caller says when a bus cycle is over: what it read goes to the
    // broker together, and the MQTT thread wakes once for it.
    void setBatched(bool batched) { m_batched = batched; }
    void flush();
    void setAnswering(int address, bool answering);
    // Every change of the bus's health: a failed poll marks its module as
    // not answering at once; the health itself goes out at most once a
    // second.
    void setHealth(const BusHealth &health);

    QString spoolPath() const { return m_spoolPath; }
    // Readings in the spool not yet acknowledged by the broker.
    qint64 waiting() const;
    // Of those, the ones sent and waiting for the broker's word.
    qint64 inFlight() const;
    // Those of earlier cycles not yet sent: neither in flight nor handed
    // over since the last flush(). 0 while the broker keeps up.
    qint64 backlog() const;
    qint64 acknowledged() const;

    // File name of the spool of one logger: one per client, so loggers that
    // share a folder keep apart.
    static QString spoolFileName(const MqttConfig &config);

signals:
    void logLine(const QString &line, EventLevel level);
    void connectedChanged(bool connected);

private:
    void spoolReading(const LoggedReading &reading);

    MqttConfig m_config;
    std::shared_ptr<MqttShared> m_shared;
    std::unique_ptr<WorkerThread<MqttClient>> m_client;
    QString m_spoolPath;
    bool m_spoolFull = false;
    bool m_spoolFailing = false;
    QList<int> m_modules;
    void postHealth();
    QHash<int, quint64> m_failures; // bad and missed polls per module so far
    BusHealth m_health;
    bool m_healthPending = false;
    QTimer m_healthTimer;
    QList<LoggedReading> m_pending;
    QTimer m_flushTimer;
    bool m_batched = false;
    static constexpr int FlushWithinMs = 500;
};
