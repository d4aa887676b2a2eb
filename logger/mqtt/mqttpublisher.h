#pragma once

#include "logger/eventlevel.h"
#include "logger/health.h"
#include "logger/mqtt/mqttconfig.h"
#include "logger/mqtt/mqttpayload.h"
#include "logger/mqtt/mqttspool.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>

struct mosquitto;
struct mosquitto_message;

// What the caller's thread and the publisher's share: the spool, which
// takes its own lock (readings go in on the caller's thread, out to the
// broker on the publisher's), and how many the broker has acknowledged.
struct MqttShared {
    MqttSpool spool;
    std::atomic<qint64> acknowledged = 0;
    std::atomic<qint64> inFlight = 0; // sent, not yet acknowledged
};

// Publishes readings to one broker with QoS 1 from the spool, on the event
// loop of the thread it lives in: the client's socket is watched with
// notifiers, its housekeeping runs on a timer, and nothing waits for the
// network. The name of the broker is looked up on the connect thread, so
// not even a slow name server holds up this loop. A lost or refused
// connection is retried with a capped backoff while readings wait on disk.
class MqttPublisher : public QObject
{
    Q_OBJECT
public:
    MqttPublisher(const MqttConfig &config, std::shared_ptr<MqttShared> shared,
                  QObject *parent = nullptr);
    ~MqttPublisher() override;

    // The modules the logger polls: their state topics and discovery
    // configs are kept, any others under the prefix are cleared.
    void setModules(const QList<int> &addresses) { m_polled = addresses; }
    // Opens the spool at spoolPath; connecting starts with connectNow().
    bool openSpool(const QString &spoolPath, QString *error);
    void connectNow();
    // Waits (at most about 2 s) for the broker to acknowledge what is in
    // flight, says goodbye (retained "offline") and disconnects; everything
    // not acknowledged stays in the spool.
    void stop();

    // Readings already in the spool, to be sent when they can.
    void noteReading(const LoggedReading &reading);
    void noteReadings(const QList<LoggedReading> &readings);
    void setAnswering(int address, bool answering);
    // The bus's health, for the retained health topic; the spool's depth is
    // filled in here.
    void setHealth(const BusHealth &health);

    bool isConnected() const { return m_connected; }
    qint64 waiting() const { return m_spool.pending(); }
    const MqttConfig &config() const { return m_config; }

    // Messages in flight at once; more wait in the spool.
    static constexpr int Window = 512;

signals:
    void logLine(const QString &line, EventLevel level);
    void connectedChanged(bool connected);

private:
    struct ConnectJob;
    void connectStarted(const std::shared_ptr<ConnectJob> &job, int rc, int error);
    void abandonConnect();
    void teardown();
    void connectionFailed(const QString &reason);
    void scheduleRetry();
    void becameStable();
    void pump();
    void announce();
    void publishState(int address);
    // The states and the health whose time has come, at most once a second each.
    void publishDue();
    void takeReading(const LoggedReading &reading);
    void publishHealth();
    void sendDiscovery();
    void rediscover();
    void sendModuleConfigs();
    // The node of the older bench key (machine and prefix) whose configs
    // this logger clears; empty when the key is that one still.
    QString legacyBenchKey() const;
    int publishRetained(const QString &topic, const QByteArray &payload, int qos = 1);
    void subscribe(const QString &filter, bool forCleanUp);
    void onMessage(const mosquitto_message *message);
    void watchSocket();
    void updateWriteWatch();
    void afterIo(int rc);
    void onReadable();
    void onWritable();
    void onHousekeeping();
    bool serviceUntil(const std::function<bool()> &done, int timeoutMs);
    void report(const QString &kind, EventLevel level, const QString &line);
    DiscoverySetup discoverySetup() const;

    static void onConnectCb(mosquitto *, void *self, int rc);
    static void onDisconnectCb(mosquitto *, void *self, int rc);
    static void onPublishCb(mosquitto *, void *self, int mid);
    static void onSubscribeCb(mosquitto *, void *self, int mid, int count, const int *granted);
    static void onMessageCb(mosquitto *, void *self, const mosquitto_message *message);
    static void onLogCb(mosquitto *, void *self, int level, const char *text);

    MqttConfig m_config;
    std::shared_ptr<MqttShared> m_shared;
    MqttSpool &m_spool; // m_shared's
    QList<int> m_polled;
    mosquitto *m_mosq = nullptr;
    std::shared_ptr<ConnectJob> m_job; // the look-up and connect under way, if any
    std::unique_ptr<QSocketNotifier> m_readWatch;
    std::unique_ptr<QSocketNotifier> m_writeWatch;
    QTimer m_housekeeping;
    QTimer m_retry;
    QTimer m_connectDeadline;
    QTimer m_stable;
    QTimer m_endCleanUp;
    bool m_connected = false;
    bool m_everConnected = false;
    bool m_lost = false; // a failure during the current connection, handled after the I/O call
    QString m_lostReason;
    bool m_stopping = false;
    bool m_draining = false; // stopping: nothing new is sent
    bool m_told = false;     // the current failure has had its line already
    bool m_downTold = false; // a failure was told since the last connect line
    int m_ticks = 0;
    int m_attempts = 0;
    int m_shortInRow = 0; // connections the broker closed soon after accepting them
    bool m_takeOverTold = false;
    QString m_lastProblem;  // the kind of failure last told, so a failure repeats no line
    QString m_lastLibError; // the client library's last error text
    QElapsedTimer m_downSince;
    QHash<int, qint64> m_inflight; // message id -> spool id
    QElapsedTimer m_lastDiscovery;
    bool m_rediscoverDue = false;
    QSet<int> m_retainedInflight;  // message ids of retained messages not yet acknowledged
    QSet<int> m_cleanUpSubs;       // subscriptions only for finding what was left behind
    QSet<int> m_loggerConfigs;     // the logger's own configs not yet acknowledged
    bool m_modulesPending = false; // the modules' configs wait for those

    struct ModuleState {
        bool answering = true;
        bool haveReading = false;
        bool dirty = false;
        LoggedReading latest;
        qint64 publishedAt = -1;
    };
    QMap<int, ModuleState> m_modules;
    std::optional<BusHealth> m_health;
    bool m_healthDirty = false;
    qint64 m_healthPublishedAt = -1;
    QByteArray m_healthSent;
    QElapsedTimer m_clock;
};
