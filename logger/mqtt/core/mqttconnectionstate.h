#pragma once

#include <QString>

// Where the connection to the broker stands, and what follows from a
// failure: the backoff before the next try, and whether the failure needs a
// line of its own. Every change of state goes through one place, so a
// connection can only be in one of them.
//
//   Off --connecting--> Connecting --accepted--> Connected
//   Connecting, Connected --failed--> Backoff --connecting--> Connecting
//   Connected --stopping--> Stopping (the goodbye) --stopped--> Stopped
//   any other --stopping--> Stopped (for good)
class MqttConnectionState
{
public:
    enum class State { Off, Connecting, Connected, Backoff, Stopping, Stopped };

    // A broker that keeps closing the connection soon after accepting it
    // (most often: another client with the same id takes it over) is tried
    // less often, or the two would knock each other off all the time.
    static constexpr int BackoffFirstMs = 250;
    static constexpr int BackoffCapMs = 3000;
    static constexpr int ShortBackoffCapMs = 30000;
    static constexpr int ShortBeforeTakeOver = 3;

    State state() const { return m_state; }
    bool isConnected() const { return m_state == State::Connected; }
    // Accepted and not yet closed: retained messages and the goodbye may go.
    bool isUp() const { return m_state == State::Connected || m_state == State::Stopping; }
    // Off or backing off: a new try may start.
    bool canConnect() const { return m_state == State::Off || m_state == State::Backoff; }
    bool isStopping() const { return m_state == State::Stopping || m_state == State::Stopped; }

    void connecting();
    // The broker accepted the connection; true the first time ever.
    bool accepted();
    // After a connection that was accepted not for the first time: whether a
    // failure was told since, so that its coming back is told too.
    bool takeDownTold();
    // The broker refused the login, and said so in a line already: the
    // failure that follows adds none.
    void refusedAndTold() { m_told = true; }

    struct Failure {
        bool retry = false;        // false while stopping: no next try
        int retryMs = 0;           // the backoff before it
        bool toldAlready = false;  // the failure's line is out already
        bool tellTakeOver = false; // the third short connection in a row
    };
    // The connection failed or was lost; shortLived: it had been accepted
    // and closed again before it became stable.
    Failure failed(bool shortLived);
    // Whether a failure of this kind is to be told: the details of one
    // failure vary from try to try, the kind is what a reader needs once.
    bool tell(const QString &kind);
    const QString &lastProblem() const { return m_lastProblem; }
    // A problem that a connection solved (login, TLS) is told anew next time.
    void solved(const QString &kind);
    // A connection lasted long enough: backoff and lines start afresh.
    void stable();

    // Connected: the goodbye under way; else straight to Stopped.
    void stopping();
    void stopped();

    static const char *name(State state);

private:
    // The one place the state changes; a change the picture above does not
    // show is refused (and asserted in a debug build).
    bool enter(State to);
    int nextRetryMs();

    State m_state = State::Off;
    bool m_everConnected = false;
    bool m_told = false;     // the current failure has had its line already
    bool m_downTold = false; // a failure was told since the last connect line
    int m_attempts = 0;
    int m_shortInRow = 0;
    bool m_takeOverTold = false;
    QString m_lastProblem;
};
