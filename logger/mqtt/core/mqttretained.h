#pragma once

#include "logger/mqtt/core/mqttconfig.h"
#include "logger/mqtt/core/mqttpayload.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <functional>

// What the broker keeps for this logger: each module's state, the health,
// the status, and the Home Assistant configs, sent again when Home
// Assistant starts. What another run or another client left under the
// logger's own topics is cleared, in bounded passes: however much is there,
// this holds a bounded number of topics and clears at most ClearsPerPass of
// them a pass, the next pass a few seconds after the last.
class MqttRetained
{
public:
    // The connection, as this part sees it. publish and subscribe return the
    // message id, 0 when nothing went out; later runs a call once after ms
    // on the same thread.
    struct Wire {
        std::function<int(const QString &topic, const QByteArray &payload)> publish;
        std::function<int(const QString &filter)> subscribe;
        std::function<void(const QString &filter)> unsubscribe;
        std::function<QByteArray()> health; // the health payload, as it is now
        std::function<qint64()> now;        // a monotonic clock in ms
        std::function<void(int ms, std::function<void()> call)> later;
    };

    static constexpr qint64 HealthEveryMs = 1000;
    static constexpr qint64 RediscoverGapMs = 5000;
    // What was left behind by another configuration arrives right after the
    // subscription; then it is dropped again, as the logger's own retained
    // messages would only come back.
    static constexpr int CleanUpForMs = 2000;
    static constexpr int ClearsPerPass = 128;
    static constexpr int NextPassAfterMs = 3000;
    // A topic is cleared at most once in this long, and at most this many
    // topics are remembered for it.
    static constexpr qint64 ClearAgainAfterMs = 5000;
    static constexpr int RememberedClears = 1024;

    MqttRetained(const MqttConfig &config, const DiscoverySetup &setup, Wire wire);

    // The modules the logger polls: their state topics and discovery
    // configs are kept, any others under the prefix are cleared.
    void setModules(const QList<int> &addresses) { m_polled = addresses; }

    // A connection was accepted: the status, every state, the health and
    // the configs go out, and the subscriptions are made again (a clean
    // session).
    void connected();
    // The connection is gone: what was in flight is forgotten; states
    // changed meanwhile go out on the next connection.
    void disconnected();
    // Stopping: what changed goes out now, nothing is sent again later.
    void flushForGoodbye();
    // The retained "offline" of the goodbye; its message id.
    int goodbye();

    void takeReadings(const QList<LoggedReading> &readings);
    void setAnswering(int address, bool answering);
    // The health changed; it goes out at most once HealthEveryMs.
    void healthChanged();
    // The states and the health whose time has come.
    void publishDue();

    // The broker acknowledged mid; false when it is not a retained message.
    bool acknowledge(int mid);
    void subscribed(int mid);
    void message(const QString &topic, const QByteArray &payload, bool retained);

    // Nothing retained waits for the broker's word.
    bool idle() const { return m_inflight.isEmpty(); }
    bool inFlight(int mid) const { return m_inflight.contains(mid); }

private:
    struct ModuleState {
        bool answering = true;
        bool haveReading = false;
        bool dirty = false;
        LoggedReading latest;
        qint64 publishedAt = -1;
    };
    int publish(const QString &topic, const QByteArray &payload);
    void publishState(int address);
    void publishHealth();
    void takeReading(const LoggedReading &reading);
    void rediscover();
    void sendDiscovery();
    void sendModuleConfigs();
    void cleanUpPass();
    void endCleanUp(quint64 pass);
    void clearLeftover(const QString &topic);
    QStringList cleanUpFilters() const;
    // The node of the older bench key (machine and prefix) whose configs
    // this logger clears; empty when the key is that one still.
    QString legacyBenchKey() const;

    MqttConfig m_config;
    DiscoverySetup m_setup;
    QString m_legacyKey;
    Wire m_wire;
    QList<int> m_polled;
    bool m_online = false;
    bool m_draining = false;
    quint64 m_connection = 0; // counts connections, so a call from an older one is void
    QMap<int, ModuleState> m_modules;
    bool m_haveHealth = false;
    bool m_healthDirty = false;
    qint64 m_healthPublishedAt = -1;
    QByteArray m_healthSent;
    qint64 m_lastDiscovery = -1;
    bool m_rediscoverDue = false;
    QSet<int> m_inflight;          // message ids of retained messages not yet acknowledged
    QSet<int> m_loggerConfigs;     // the logger's own configs not yet acknowledged
    bool m_modulesPending = false; // the modules' configs wait for those
    // The clean-up passes: the subscriptions of the current one, its clears
    // and whether it left any out for the next.
    QSet<int> m_cleanUpSubs;
    quint64 m_pass = 0;
    bool m_passEnding = false;
    int m_passClears = 0;
    bool m_passSkipped = false;
    QHash<QString, qint64> m_cleared; // topic -> when it was cleared last
};
