#pragma once

#include "logger/mqtt/mqttconfig.h"
#include "logger/mqtt/mqttpayload.h"
#include "logger/mqtt/mqttspool.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <memory>

struct mosquitto;
struct mosquitto_message;

// Publishes readings to one broker with QoS 1 from the spool, on the event
// loop of the thread it lives in: the client's socket is watched with
// notifiers, its housekeeping runs on a timer, and nothing waits for the
// network. A lost or refused connection is retried with a capped backoff
// while readings wait on disk.
class MqttPublisher : public QObject
{
    Q_OBJECT
public:
    explicit MqttPublisher(const MqttConfig &config, QObject *parent = nullptr);
    ~MqttPublisher() override;

    // Opens the spool at spoolPath and starts connecting.
    bool start(const QString &spoolPath, QString *error);
    // Says goodbye (retained "offline"), sends what is queued for at most
    // about a second, and leaves everything not acknowledged in the spool.
    void stop();

    // Spools the reading and sends it when it can.
    void submit(const MqttReading &reading);
    // The two halves of submit(): the first may be called from any thread
    // (the reading is on disk when it returns), the second on this one.
    void spoolReading(const MqttReading &reading);
    void noteReading(const MqttReading &reading);
    void setAnswering(int address, bool answering);

    bool isConnected() const { return connected_; }
    qint64 waiting() const { return spool_.pending(); }
    qint64 acknowledged() const { return acknowledged_; }
    const MqttConfig &config() const { return config_; }

    // Messages in flight at once; more wait in the spool.
    static constexpr int Window = 512;

signals:
    void logLine(const QString &line);
    void connectedChanged(bool connected);

private:
    void connectNow();
    void teardown();
    void connectionFailed(const QString &reason);
    void scheduleRetry();
    void pump();
    void publishState(int address);
    void publishRetained(const QString &topic, const QByteArray &payload);
    void watchSocket();
    void updateWriteWatch();
    void afterIo(int rc);
    void onReadable();
    void onWritable();
    void onHousekeeping();
    void report(const QString &kind, const QString &line);

    static void onConnectCb(mosquitto *, void *self, int rc);
    static void onDisconnectCb(mosquitto *, void *self, int rc);
    static void onPublishCb(mosquitto *, void *self, int mid);
    static void onLogCb(mosquitto *, void *self, int level, const char *text);

    MqttConfig config_;
    MqttSpool spool_;
    mosquitto *mosq_ = nullptr;
    std::unique_ptr<QSocketNotifier> readWatch_;
    std::unique_ptr<QSocketNotifier> writeWatch_;
    QTimer housekeeping_;
    QTimer retry_;
    QTimer connectDeadline_;
    bool connected_ = false;
    bool everConnected_ = false;
    bool lost_ = false; // a failure during the current connection, handled after the I/O call
    QString lostReason_;
    bool stopping_ = false;
    bool told_ = false; // the current failure has had its line already
    int ticks_ = 0;
    int attempts_ = 0;
    QString lastProblem_;  // the kind of failure last told, so a failure repeats no line
    QString lastLibError_; // the client library's last error text
    QElapsedTimer downSince_;
    QHash<int, qint64> inflight_; // message id -> spool id
    std::atomic<qint64> acknowledged_ = 0;
    std::atomic<bool> spoolFull_ = false;
    std::atomic<bool> spoolFailing_ = false;

    struct ModuleState {
        bool answering = true;
        bool haveReading = false;
        bool dirty = false;
        MqttReading latest;
        qint64 publishedAt = -1;
    };
    QMap<int, ModuleState> modules_;
    QElapsedTimer clock_;
};
