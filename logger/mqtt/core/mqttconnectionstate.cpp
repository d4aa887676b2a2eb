/*
 * Keeps the broker connection in one state at a time and works out what a failure asks for.
 * Changes of state go through enter(), which checks them against the table in allowed(); the
 * counters and flags beside the state decide how long to wait and what gets told. A try runs
 * connecting(), then accepted() or failed(), and the counts build up across tries until stable()
 * clears them. Nothing here waits or connects: the caller acts on the result of failed().
 */
#include "logger/mqtt/core/mqttconnectionstate.h"

#include <QtGlobal>
#include <utility>

namespace
{
using State = MqttConnectionState::State;

bool allowed(State from, State to)
{
    switch (to) {
    case State::Connecting:
        return from == State::Off || from == State::Backoff;
    case State::Connected:
        return from == State::Connecting;
    case State::Backoff:
        return from == State::Connecting || from == State::Connected;
    case State::Stopping:
        return from == State::Connected;
    case State::Stopped:
        return true;
    case State::Off:
        return false;
    }
    return false;
}
} // namespace

const char *MqttConnectionState::name(State state)
{
    switch (state) {
    case State::Off:
        return "off";
    case State::Connecting:
        return "connecting";
    case State::Connected:
        return "connected";
    case State::Backoff:
        return "backoff";
    case State::Stopping:
        return "stopping";
    case State::Stopped:
        return "stopped";
    }
    return "?";
}

bool MqttConnectionState::enter(State to)
{
    // Repeating the current state succeeds before the table is asked, since allowed() refuses
    // repeats such as Connected to Connected.
    if (m_state == to)
        return true;
    if (!allowed(m_state, to)) {
        Q_ASSERT_X(false, "MqttConnectionState", name(to));
        return false;
    }
    m_state = to;
    return true;
}

void MqttConnectionState::connecting()
{
    enter(State::Connecting);
}

bool MqttConnectionState::accepted()
{
    if (!enter(State::Connected))
        return false;
    return !std::exchange(m_everConnected, true);
}

bool MqttConnectionState::takeDownTold()
{
    return std::exchange(m_downTold, false);
}

MqttConnectionState::Failure MqttConnectionState::failed(bool shortLived)
{
    Failure f;
    f.toldAlready = std::exchange(m_told, false);
    if (isStopping()) {
        enter(State::Stopped);
        return f;
    }
    enter(State::Backoff);
    // Closed soon after it was accepted: counted, and the backoff goes on
    // growing instead of starting afresh.
    if (shortLived && ++m_shortInRow == ShortBeforeTakeOver && !m_takeOverTold) {
        m_takeOverTold = true;
        f.tellTakeOver = true;
    }
    f.retry = true;
    // A short connection was counted above, so the third one already gets the longer cap.
    f.retryMs = nextRetryMs();
    return f;
}

int MqttConnectionState::nextRetryMs()
{
    // Waits double from 250 ms: 250, 500, 1000, 2000, then 4000 is cut to 3000. Under the longer
    // cap the eighth try is the first to reach 30000 (250 << 7 is 32000). The shift stops at 8, so
    // the product cannot overflow however many tries fail.
    const int shift = qMin(m_attempts, 8);
    const int cap = m_shortInRow >= ShortBeforeTakeOver ? ShortBackoffCapMs : BackoffCapMs;
    ++m_attempts;
    return qMin(cap, BackoffFirstMs << shift);
}

bool MqttConnectionState::tell(const QString &kind)
{
    if (kind == m_lastProblem)
        return false;
    m_lastProblem = kind;
    m_downTold = true;
    return true;
}

void MqttConnectionState::solved(const QString &kind)
{
    if (m_lastProblem == kind)
        m_lastProblem.clear();
}

void MqttConnectionState::stable()
{
    m_attempts = 0;
    m_shortInRow = 0;
    m_takeOverTold = false;
    m_lastProblem.clear();
}

void MqttConnectionState::stopping()
{
    enter(m_state == State::Connected ? State::Stopping : State::Stopped);
}

void MqttConnectionState::stopped()
{
    enter(State::Stopped);
}
