#pragma once

#include "logger/core/buscycle.h"
#include "logger/core/eventlevel.h"
#include "logger/core/health.h"
#include "logger/core/logoptions.h"
#include "logger/finetimer.h"
#include "serial/line/pinnedport.h"
#include "serial/line/systemline.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <vector>

// The cycles so far, for the summary at the end.
struct CycleStats {
    quint64 cycles = 0;
    double totalMs = 0;
    double longestMs = 0;
    quint64 missed = 0;
};

// The bus cycle of one port: polls the modules in turn on the event loop,
// keeps the cadence and the silence between frames, waits for each reply up
// to the timeout, backs off modules that stay silent, and opens the port
// again after it was lost. What it finds it reports by signals and in its
// health; it records nothing itself.
class BusPoller : public QObject
{
    Q_OBJECT
public:
    explicit BusPoller(const LogOptions &options, QObject *parent = nullptr);
    ~BusPoller() override;

    // Opens the port: at start the device the port name names, later only
    // that device again. On failure the reason is in *why.
    bool open(QString *why);
    // The first cycle starts now.
    void start();
    // The exchange under way ends, then stopped(); at once when none is.
    void stop();
    void close();

    bool isOpen() const { return m_line.isOpen(); }
    // What the port was resolved to.
    const QString &device() const { return m_health.device; }
    // How the port name came to name it, for the start line.
    QString portText() const { return m_port.startText(); }
    const BusHealth &health() const { return m_health; }
    CycleStats stats() const { return m_stats; }
    // The adapter the port was found to be, whatever spelling named it.
    const PortIdentity &adapter() const { return m_port.adapter(); }
    // Set by whoever sums a module's readings; goes out with the next
    // change of the health.
    void setEnergy(int address, const ModuleEnergy &energy);
    // Set by whoever owns the publisher: readings waiting for the broker.
    void setSpoolDepth(qint64 depth);

signals:
    // A module's accepted reply: its module, values, texts and the time
    // it arrived.
    void replied(const LoggedReading &reading);
    // A module lost (false) or answering again (true); every module is
    // lost with the port.
    void moduleAnswering(int address, bool answering);
    void portOpenChanged(bool open);
    void cycleFinished();
    void healthChanged(const BusHealth &health);
    // A line worth the log.
    void logLine(const QString &text, EventLevel level);
    void stopped();

private:
    struct Module {
        int address = 0;
        bool lostTold = false;
        QByteArray request; // its poll, made once
    };

    void onPortLost(const QString &why);
    void retryOpen();
    void startCycle();
    void sendCurrent();
    void onReadyRead();
    void complete(const QByteArray *reply);
    void waitGap();
    void finishCycle();
    void endStopped();
    void changed() { emit healthChanged(m_health); }
    ModuleHealth &healthOf(int index) { return m_health.modules[size_t(index)]; }
    qint64 nowNs() const { return m_clock.nsecsElapsed(); }

    LogOptions m_options;
    SystemSerialLine m_line;
    PinnedPort m_port;
    BusHealth m_health;
    std::vector<Module> m_modules;
    PollPlan m_plan;
    Cadence m_cadence;
    CycleStats m_stats;
    QElapsedTimer m_clock;
    FineTimer m_cycleTimer;
    FineTimer m_gapTimer;
    QTimer m_replyTimer;
    QTimer m_reopenTimer;
    QByteArray m_rx;
    std::vector<int> m_order;   // the modules of the cycle under way
    int m_pos = -1;             // in m_order; -1 between cycles
    bool m_heard = false;       // bytes came during the exchange under way
    bool m_echoChecked = false; // the exchange under way has told whether the adapter echoes
    bool m_echoTold = false;
    bool m_lastGood = false; // the exchange before the one under way, in its cycle, was answered
    TurnaroundWatch m_turnaround;
    bool m_flushInput = true; // the next request flushes the line's input first
    qint64 m_cycleStartNs = 0;
    qint64 m_lastEndNs = -1; // when the last exchange ended
    bool m_stopping = false;
    bool m_stopped = false;
};
