#pragma once

#include "logger/mqtt/core/mqttspool.h"

#include <QHash>
#include <atomic>
#include <functional>

// What the caller's thread and the MQTT thread share: the spool, which
// takes its own lock (readings go in on the caller's thread, out to the
// broker on the MQTT thread), and how many the broker has acknowledged.
struct MqttShared {
    MqttSpool spool;
    std::atomic<qint64> acknowledged = 0;
    std::atomic<qint64> inFlight = 0; // sent, not yet acknowledged
};

// The readings on their way to the broker: taken from the spool in order,
// at most Window of them sent and not yet acknowledged, each marked done in
// the spool when the broker acknowledges it. A lost connection drops the
// window; the next one sends again everything not acknowledged.
class MqttOutbox
{
public:
    // Messages in flight at once; more wait in the spool.
    static constexpr int Window = 512;

    explicit MqttOutbox(MqttShared &shared) : m_shared(shared), m_spool(shared.spool) {}

    // Hands one message to the connection: its message id, or 0 when it
    // could not be sent.
    using Send = std::function<int(const QByteArray &topic, const QByteArray &payload)>;

    // Sends from the spool until the window is full or the spool has no
    // more; false when a send failed (the message stays in the spool).
    bool fill(const Send &send);
    // The broker acknowledged mid; false when it is not one of the readings.
    bool acknowledge(int mid);
    // The connection is gone: nothing is in flight any more.
    void dropInFlight();
    // A new connection: everything not acknowledged goes out again, oldest first.
    void resendAll() { m_spool.rewind(); }
    // Once a second: acknowledgements written, the spool synced.
    void housekeeping();

    bool idle() const { return m_inflight.isEmpty(); }
    qint64 inFlight() const { return m_inflight.size(); }
    qint64 waiting() const { return m_spool.pending(); }

private:
    MqttShared &m_shared;
    MqttSpool &m_spool;            // m_shared's
    QHash<int, qint64> m_inflight; // message id -> spool id
};
