#pragma once

#include "logger/buspoller.h"
#include "logger/core/energy.h"
#include "logger/core/health.h"
#include "logger/core/logformat.h"
#include "logger/core/logoptions.h"
#include "logger/core/modulerecording.h"
#include "logger/core/readingsink.h"
#include "logger/core/recordingevents.h"
#include "logger/logconsole.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <memory>
#include <vector>

class HttpServer;
class MqttLink;

// One bus logger: each reading the bus cycle judges is made whole once (its
// place in the run and its workbook, its totals) and handed to a list of
// sinks: each module's workbook and journal, the broker, the page, the
// console. Ends by emitting finished() with the exit status.
class BusLogger : public QObject
{
    Q_OBJECT
public:
    explicit BusLogger(LogOptions options, QObject *parent = nullptr);
    ~BusLogger() override;

    // Folder, recovery, port; then polling starts. On failure the reason
    // has been told and the exit status is returned; 0 means running.
    int startUp();
    // SIGTERM, SIGINT, a closed standard output: the exchange under way
    // ends, every workbook is saved.
    void requestStop();
    // SIGHUP: every open workbook is saved; the next reading starts a new one.
    void rotate();

    // The bus cycle's health with what the logger as a whole adds.
    BusHealth health() const;

signals:
    void finished(int status);
    // A module lost (false) or answering again (true); all modules are lost
    // with the port.
    void moduleAnswering(int address, bool answering);
    // On every change of the bus's health; receivers limit their own rate.
    void healthChanged(const BusHealth &health);
    void portOpenChanged(bool open);
    // Each cycle over the bus, for a watchdog.
    void cycleFinished();

private:
    struct Module {
        int address = 0;
        std::unique_ptr<ModuleRecording> recording;
        qint64 seq = 0; // readings recorded in this run
        EnergyAccumulator energy;
        ModuleRecording::Energy added; // the reading being handed on
    };
    class Books;
    class Broker;

    Module *module(int address);
    void record(const LoggedReading &judged);
    void addSink(ReadingSink *sink);
    void journalEvent(const JournalEvent &e);
    bool startHttp(const QString &folder);
    void openTotals(const QString &folder);
    ModuleEnergy energyOf(const Module &m, const QDateTime &now);
    void writeTotals();
    void writeLastTotals();
    void finish();
    void event(EventLevel level, const QString &text);
    void event(const EventLine &line) { event(line.level, line.text); }
    void publishHealth();

    LogOptions m_options;
    LogConsole m_console;
    BusPoller m_poller;
    std::unique_ptr<MqttLink> m_mqtt;
    std::unique_ptr<HttpServer> m_http;
    std::unique_ptr<Books> m_books;
    std::unique_ptr<Broker> m_broker;
    // In the order they take a reading: the workbooks first, since the
    // broker's spool comes right after the journal.
    std::vector<ReadingSink *> m_sinks;
    bool m_sinksWantJson = false;
    QString m_run;     // start of this run, in every message
    BusHealth m_added; // the logger's own part of the health (broker, failures, run)
    // The recording back end of the window, with one journal a module.
    JournalWriter m_journals{BusJournalPolicy};
    SaveQueue m_saves;
    std::vector<Module> m_modules;
    // The bench: this machine and the adapter, however the port was spelled.
    QString m_benchKey;
    LifetimeStore m_lifetime;
    QString m_totalsRestarted; // why the lifetime totals started from 0 in this run
    QTimer m_totalsTimer;
    bool m_totalsFailing = false;
    bool m_stopping = false;
    bool m_finished = false;
};
