#pragma once

#include "logger/core/eventlevel.h"
#include "logger/mqtt/core/mqttconfig.h"
#include "logger/mqtt/core/mqttconnectionstate.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

struct mosquitto;
struct mosquitto_message;

// One connection to the broker over libmosquitto, on the event loop of the
// thread it lives in: the client's socket is watched with notifiers and
// nothing waits for the network. The name of the broker is looked up on the
// connect thread, so not even a slow name server holds up this loop. A lost
// or refused connection is told once and retried with a capped backoff.
class MqttConnection : public QObject
{
    Q_OBJECT
public:
    // waiting: the readings in the spool, for the lines that tell of them.
    MqttConnection(const MqttConfig &config, std::function<qint64()> waiting,
                   QObject *parent = nullptr);
    ~MqttConnection() override;

    void connectNow();
    MqttConnectionState::State state() const { return m_state.state(); }
    bool isConnected() const { return m_state.isConnected(); }

    // QoS 1; the message id, 0 when it could not be sent. A reading that
    // cannot be sent means the connection is lost.
    int publishRetained(const QString &topic, const QByteArray &payload);
    int publishReading(const QByteArray &topic, const QByteArray &payload);
    int subscribe(const QString &filter);
    void unsubscribe(const QString &filter);

    // After work done outside the client's own calls: a loss noted meanwhile
    // is handled, and what waits to be written is watched for.
    void settle();
    // Once a second: the client's keep-alive and retries.
    void housekeeping();

    // Stopping, in steps: nothing connects any more; the client is run by
    // hand until done() or the time is up; the goodbye is waited for and the
    // client disconnected; at last everything is let go.
    void beginStop();
    bool canSayGoodbye() const;
    bool serviceUntil(const std::function<bool()> &done, int timeoutMs);
    void disconnectNow();
    void finishStop();

signals:
    void logLine(const QString &line, EventLevel level);
    void connectedChanged(bool connected);
    // The broker accepted the connection (after connectedChanged(true)).
    void up();
    // The connection is gone, whatever was in flight with it.
    void down();
    void published(int mid);
    void subscribed(int mid);
    void message(const QString &topic, const QByteArray &payload, bool retained);

private:
    struct ConnectJob;
    void connectStarted(const std::shared_ptr<ConnectJob> &job, int rc, int error);
    void abandonConnect();
    void teardown();
    void connectionFailed(const QString &reason);
    void report(const QString &kind, EventLevel level, const QString &line);
    void lose(const QString &reason);
    void watchSocket();
    void updateWriteWatch();
    void afterIo(int rc);
    void onReadable();
    void onWritable();
    void accepted();

    static void onConnectCb(mosquitto *, void *self, int rc);
    static void onDisconnectCb(mosquitto *, void *self, int rc);
    static void onPublishCb(mosquitto *, void *self, int mid);
    static void onSubscribeCb(mosquitto *, void *self, int mid, int count, const int *granted);
    static void onMessageCb(mosquitto *, void *self, const mosquitto_message *message);
    static void onLogCb(mosquitto *, void *self, int level, const char *text);

    MqttConfig m_config;
    std::function<qint64()> m_waiting;
    MqttConnectionState m_state;
    mosquitto *m_mosq = nullptr;
    std::shared_ptr<ConnectJob> m_job; // the look-up and connect under way, if any
    std::unique_ptr<QSocketNotifier> m_readWatch;
    std::unique_ptr<QSocketNotifier> m_writeWatch;
    QTimer m_retry;
    QTimer m_connectDeadline;
    QTimer m_stable;
    // A failure found inside one of the client's calls, handled after it.
    std::optional<QString> m_loss;
    QString m_lastLibError; // the client library's last error text
    QElapsedTimer m_downSince;
};
