/*
 * Moves readings from the spool to the connection, and updates the shared inFlight count whenever
 * m_inflight changes, so that another thread can read it.
 */
#include "logger/mqtt/core/mqttoutbox.h"

bool MqttOutbox::fill(const Send &send)
{
    MqttSpool::Message m;
    while (m_inflight.size() < Window && m_spool.takeNext(&m)) {
        const int mid = send(m.topic, m.payload);
        if (mid == 0)
            return false;
        m_inflight.insert(mid, m.id);
        m_shared.inFlight = m_inflight.size();
    }
    return true;
}

bool MqttOutbox::acknowledge(int mid)
{
    const auto it = m_inflight.find(mid);
    if (it == m_inflight.end())
        return false;
    // The spool id is read before erase(), which makes the iterator invalid.
    m_spool.acknowledge(it.value());
    m_inflight.erase(it);
    m_shared.inFlight = m_inflight.size();
    ++m_shared.acknowledged;
    return true;
}

void MqttOutbox::dropInFlight()
{
    m_inflight.clear();
    m_shared.inFlight = 0;
}

void MqttOutbox::housekeeping()
{
    m_spool.flushAcks();
    m_spool.sync();
}
