#pragma once

#include "logger/buscycle.h"
#include "logger/finetimer.h"
#include "logger/logformat.h"
#include "logger/logoptions.h"
#include "logger/modulerecording.h"
#include "logger/recordingevents.h"
#include "logger/portopen.h"
#include "serial/qtserialline.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <memory>
#include <vector>

class MqttLink;

// Polls every module of one bus in turn, on the event loop, and records
// each module's readings. Ends by emitting finished() with the exit status.
class BusLogger : public QObject
{
    Q_OBJECT
public:
    explicit BusLogger(LogOptions options, QObject *parent = nullptr);
    ~BusLogger() override;

    // Folder, recovery, port; then polling starts. On failure the reason
    // has been told and the exit status is returned; 0 means running.
    int startUp();
    // SIGTERM, SIGINT: the exchange under way ends, every workbook is saved.
    void requestStop();
    // SIGHUP: every open workbook is saved; the next reading starts a new one.
    void rotate();

signals:
    void finished(int status);
    // Every reading once it is in its workbook and journal.
    void readingRecorded(const PrintedReading &reading);
    // A module lost (false) or answering again (true).
    void moduleAnswering(int address, bool answering);

private:
    struct Module {
        int address = 0;
        std::unique_ptr<ModuleRecording> recording;
        ModuleStatus status;
        QElapsedTimer sinceGood;
        int failuresInRow = 0;
        bool lostTold = false;
        qint64 seq = 0; // readings recorded in this run, for the broker
    };

    OpenFailure openPort(QString *text);
    void closePort();
    void onPortLost(const QString &why);
    void retryOpen();
    void startCycle();
    void sendCurrent();
    void onReadyRead();
    void complete(const QByteArray *reply);
    void finishCycle();
    void finish();
    void event(const QString &text);
    void journalEvent(const JournalEvent &e);
    void printReading(const Module &m, const ModuleRecording::Appended &a, const ModuleReading &r,
                      const QDateTime &now);
    void refreshTable();
    qint64 nowNs() const { return m_clock.nsecsElapsed(); }

    void publish(Module &m, const ModuleRecording::Appended &a, const ModuleReading &r,
                 const QDateTime &now);

    LogOptions m_options;
    std::unique_ptr<MqttLink> m_mqtt;
    QString m_run; // start of this run, in every message
    QString m_device;
    QtSerialLine m_line;
    // The recording back end of the window, with one journal a module.
    JournalWriter m_journals{{JournalSyncSpacingMs}};
    SaveQueue m_saves;
    std::vector<Module> m_modules;
    Cadence m_cadence;
    QElapsedTimer m_clock;
    QTimer m_cycleTimer;
    QTimer m_replyTimer;
    FineTimer m_gapTimer;
    QTimer m_reopenTimer;
    QTimer m_tableTimer;
    QByteArray m_rx;
    bool m_heard = false; // bytes came during the exchange under way
    int m_index = -1;     // module being polled; -1 between cycles
    qint64 m_cycleStartNs = 0;
    double m_lastCycleMs = -1;
    quint64 m_cyclesDone = 0;
    double m_cycleMsTotal = 0;
    double m_longestCycleMs = 0;
    bool m_stopping = false;
    bool m_finished = false;
    bool m_table = false;
    bool m_tableDirty = false;
    bool m_eventsOnStderr = false;
    std::vector<QString> m_recentEvents;
};
