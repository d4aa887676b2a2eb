/*
 * Runs one logging session from start-up to the last save. startUp() clears up old journals, opens
 * the port and the optional HTTP and broker sides, registers the sinks and starts the poller last.
 * From then on the poller's signals drive everything: each reply goes through record(), which adds
 * energy, serial and totals and passes the reading to the sinks in the order they were added.
 * Counts that the poller does not know are kept in m_added and merged into its health by health().
 * A stop only asks the poller to end; its stopped signal leads to finish(), which writes the
 * totals and saves the workbooks.
 */
#include "logger/buslogger.h"

#include "logger/http/httpserver.h"
#include "logger/mqtt/mqttlink.h"
#include "recording/core/journal.h"
#include "recording/core/recordformat.h"
#include "recording/core/recovery.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaMethod>
#include <QSysInfo>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <utility>

namespace
{

void writeErr(const QString &line)
{
    // Only what ends the program goes here.
    const QByteArray bytes = errorLinePrefix(stderr) + line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}
// The page as another machine reaches it: a server on every address is
// reached by this machine's name.
QString pageUrlForOthers(const QString &url)
{
    QUrl u(url);
    // The listen address is a literal as --http took it.
    const QString host = u.host();
    if (host == QLatin1String("0.0.0.0") || host == QLatin1String("::"))
        u.setHost(QSysInfo::machineHostName());
    return u.toString();
}
} // namespace

// Each module's workbook and journal: the first to take a reading, so that
// it is in its journal before anything else hears of it.
class BusLogger::Books : public ReadingSink
{
public:
    explicit Books(BusLogger &logger) : m_logger(logger) {}

    void take(const LoggedReading &reading) override
    {
        // Used without a null check: record() has already turned away addresses that have no
        // module or no recording, and it filled m->added for this very reading just before calling
        // the sinks.
        Module *m = m_logger.module(reading.address);
        const auto appended = m->recording->append(reading, &m->added);
        // The name in the result is that of the full workbook; the recording, asked after the
        // append, already names the next one.
        if (appended.rolledOver)
            m_logger.event(EventLevel::Info,
                           QStringLiteral("module %1: rollover, %2 full; recording goes on in %3")
                               .arg(m->address)
                               .arg(appended.bookName, m->recording->bookName()));
    }

private:
    BusLogger &m_logger;
};

// The broker: every reading into its spool right after the journal (a kill
// between the two would cost the broker the reading), sent once a cycle.
class BusLogger::Broker : public ReadingSink
{
public:
    // Holds the link by reference only, so the MqttLink must outlive this sink.
    Broker(BusLogger &logger, MqttLink &link) : m_logger(logger), m_link(link) {}

    void take(const LoggedReading &reading) override { m_link.submit(reading); }
    bool wantsJson() const override { return true; }
    void moduleAnswering(int address, bool answering) override
    {
        // Only falling silent is passed on; a module that answers again shows itself to the link
        // through the readings take() submits.
        if (!answering)
            m_link.setAnswering(address, false);
    }
    void cycleEnded() override
    {
        // Taken before this cycle's readings go out: what is left of the
        // cycles before, so that a healthy broker reads 0.
        m_logger.m_added.inFlight = m_link.inFlight();
        // Read before the flush for the same reason. m_added.inFlight is not published from here
        // by itself; it goes out with the next health that is.
        m_logger.m_poller.setSpoolDepth(m_link.backlog());
        m_link.flush();
    }
    bool wantsHealth() const override { return true; }
    void healthChanged(const BusHealth &health) override { m_link.setHealth(health); }

private:
    BusLogger &m_logger;
    MqttLink &m_link;
};

// m_console and m_poller are built from m_options, since the parameter has been moved from by
// then. Members are initialised in the order the class declares them, so m_options must stay
// declared ahead of both.
BusLogger::BusLogger(LogOptions options, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_console(m_options), m_poller(m_options)
{
    connect(&m_poller, &BusPoller::logLine, this,
            [this](const QString &line, EventLevel level) { event(level, line); });
    connect(&m_poller, &BusPoller::replied, this, &BusLogger::record);
    // The sinks hear of a change before anyone connected to this object's own signal does; the end
    // of a cycle keeps the same order.
    connect(&m_poller, &BusPoller::moduleAnswering, this, [this](int address, bool answering) {
        for (ReadingSink *s : m_sinks)
            s->moduleAnswering(address, answering);
        emit moduleAnswering(address, answering);
    });
    // The signal only says that something changed: publishHealth() reads the poller's health anew
    // and adds the counts kept here.
    connect(&m_poller, &BusPoller::healthChanged, this, [this] { publishHealth(); });
    connect(&m_poller, &BusPoller::portOpenChanged, this, &BusLogger::portOpenChanged);
    connect(&m_poller, &BusPoller::cycleFinished, this, [this] {
        for (ReadingSink *s : m_sinks)
            s->cycleEnded();
        emit cycleFinished();
    });
    connect(&m_poller, &BusPoller::stopped, this, &BusLogger::finish);
    // Queued: the write that found it closed may sit in the middle of
    // recording a reading.
    connect(&m_console, &LogConsole::outputClosed, this, &BusLogger::requestStop,
            Qt::QueuedConnection);
    connect(&m_saves, &SaveQueue::saved, this, [this](quint64, const SaveOutcome &o) {
        event(saveOutcomeText(o));
        if (!o.saved) {
            ++m_added.saveFailures;
            publishHealth();
        }
    });
    connect(&m_journals, &JournalWriter::told, this, &BusLogger::journalEvent);
    // At most a second of the lifetime totals is lost to a kill or a power cut.
    m_totalsTimer.setInterval(1000);
    connect(&m_totalsTimer, &QTimer::timeout, this, &BusLogger::writeTotals);
    // The modules have no recording yet, as the folder is not ready before startUp(); until then
    // record() drops whatever arrives.
    for (int a : m_options.addresses) {
        Module m;
        m.address = a;
        m_modules.push_back(std::move(m));
    }
}

// Closes the poller also when finish() never ran, and saves nothing: workbooks and totals are
// finish()'s work.
BusLogger::~BusLogger()
{
    m_poller.close();
}

// The order of the calls is the order in which sinks are served. The pointer is not owned and must
// stay valid as long as the poller can signal. wantsJson() is asked once, here, so a later change
// of its answer would go unnoticed.
void BusLogger::addSink(ReadingSink *sink)
{
    m_sinks.push_back(sink);
    m_sinksWantJson = m_sinksWantJson || sink->wantsJson();
}

BusLogger::Module *BusLogger::module(int address)
{
    for (Module &m : m_modules)
        if (m.address == address)
            return &m;
    return nullptr;
}

// Returns 0 once polling has begun and 1 when the session cannot run, with the reason on stderr. A
// failure after the port was opened closes it again before returning.
int BusLogger::startUp()
{
    // Made absolute and stored back, so that later messages name the same folder even if the
    // working directory changes.
    const QString folder = QDir(m_options.outDir).absolutePath();
    m_options.outDir = folder;
    if (!QDir().mkpath(folder) || !folderWritable(folder)) {
        writeErr(QStringLiteral("quorvel-log: cannot write into the folder %1")
                     .arg(QDir::toNativeSeparators(folder)));
        return 1;
    }
    // Done before any recording of this run exists, so that a journal in use cannot be mistaken
    // for one left behind.
    for (const EventLine &line : recoveryLines(recoverJournals({folder})))
        event(line);

    QString why;
    if (!m_poller.open(&why)) {
        writeErr(QStringLiteral("quorvel-log: ") + why);
        return 1;
    }
    for (Module &m : m_modules)
        m.recording = std::make_unique<ModuleRecording>(m.address, folder, m_journals, m_saves);
    const QString machine = machineIdOr(m_options.mqtt.machineId, QSysInfo::machineHostName());
    // Needs the opened port, since the adapter's key goes into it. The lifetime totals are opened
    // under this key and the broker options carry it, so it has to be ready before both.
    m_benchKey = benchKey(machine, QStringLiteral("adapter\n") + m_poller.adapter().key);
    openTotals(folder);

    const QString every = m_options.intervalMs > 0
                              ? QStringLiteral("every %1 ms").arg(m_options.intervalMs)
                              : QStringLiteral("one cycle after the other");
    event(EventLevel::Notice,
          QStringLiteral("start: port %1 (%2) at %3 baud, modules %4, %5, timeout %6 "
                         "ms, recording into %7")
              .arg(m_options.port, m_poller.portText())
              .arg(m_options.baud)
              .arg(addressListText(m_options.addresses), every)
              .arg(m_options.timeoutMs)
              .arg(QDir::toNativeSeparators(folder)));
    // Without a broker there is no client id; the machine, the port and the
    // folder tell this logger from any other all the same.
    const QString runKey = !m_options.mqtt.clientId.isEmpty()
                               ? m_options.mqtt.clientId
                               : QString::fromLatin1(QSysInfo::machineUniqueId()) + u'\n' +
                                     m_options.port + u'\n' + folder;
    // Read once, so that the run's name and the start time in the health agree. Both must be set
    // before startHttp(), which hands them to the server.
    const QDateTime started = QDateTime::currentDateTime();
    m_run = runName(payloadTime(started), runKey);
    m_added.runStart = payloadTime(started);
    if (m_options.http.enabled() && !startHttp(folder)) {
        m_poller.close();
        return 1;
    }
    if (m_options.mqtt.enabled()) {
        m_options.mqtt.benchKey = m_benchKey;
        // The reason the HTTP server starts before the broker link: its URL is known only now.
        if (m_http)
            m_options.mqtt.pageUrl = pageUrlForOthers(m_http->url());
        m_mqtt = std::make_unique<MqttLink>(m_options.mqtt);
        connect(m_mqtt.get(), &MqttLink::logLine, this,
                [this](const QString &line, EventLevel level) { event(level, line); });
        // Set before the link starts, so that the health reports a connection only after
        // connectedChanged has told of one.
        m_added.broker = BusHealth::Broker::Reconnecting;
        m_added.inFlight = 0;
        connect(m_mqtt.get(), &MqttLink::connectedChanged, this, [this](bool connected) {
            m_added.broker =
                connected ? BusHealth::Broker::Connected : BusHealth::Broker::Reconnecting;
            publishHealth();
        });
        m_mqtt->setModules(m_options.addresses);
        m_mqtt->setBatched(true); // flushed at the end of every cycle
        QString why;
        if (!m_mqtt->start(folder, &why)) {
            writeErr(QStringLiteral("quorvel-log: ") + why);
            // Dropped so that a set m_mqtt means a link that started; the sinks below and finish()
            // rely on that.
            m_mqtt.reset();
            m_poller.close();
            return 1;
        }
        m_broker = std::make_unique<Broker>(*this, *m_mqtt);
    }
    // The order matters: the journal has the reading first, then the broker's spool, and only then
    // do the console and the page show it. A reading that has been shown is thus already recorded.
    m_books = std::make_unique<Books>(*this);
    addSink(m_books.get());
    if (m_broker)
        addSink(m_broker.get());
    addSink(&m_console);
    if (m_http)
        addSink(m_http.get());
    // With an interval of 0 the cycles follow each other directly, so there is no interval that
    // one could overrun.
    if (m_options.intervalMs > 0) {
        const QString warning = cycleWarning(int(m_modules.size()), m_options.baud,
                                             m_options.intervalMs, m_options.frameGapMs);
        if (!warning.isEmpty())
            event(EventLevel::Warning, QStringLiteral("warning: ") + warning);
    }
    m_console.start(folder);
    m_totalsTimer.start();
    if (m_mqtt) {
        // The spool may hold messages from an earlier run, so its depth is told before the first
        // cycle ends.
        m_poller.setSpoolDepth(m_mqtt->backlog());
        m_mqtt->setHealth(health());
    }
    // Last, because the first reply needs the recordings, the totals and the sinks in place.
    m_poller.start();
    return 0;
}

// Turns a judged reply into a complete reading and hands it to the sinks. The steps build on each
// other: energy first, then the place in the workbook, then the JSON text made from both.
void BusLogger::record(const LoggedReading &judged)
{
    const int address = judged.address;
    Module *m = module(address);
    if (!m || !m->recording)
        return;
    LoggedReading reading = judged;
    // The time of the reading, not of this call: energy, totals and workbook place all use the
    // same moment.
    const QDateTime &now = reading.time;
    const CycleStats stats = m_poller.stats();
    // For example, 10 cycles in 2500 ms give 250 ms. Before the first cycle has been counted it is
    // 0, which avoids a division by zero.
    const double meanCycleMs = stats.cycles > 0 ? stats.totalMs / double(stats.cycles) : 0;
    EnergySums added;
    // Puts what this one reading contributes into added; the same amount then goes to the lifetime
    // totals, so run and lifetime grow in step.
    m->energy.add(now.toMSecsSinceEpoch(), reading.raw,
                  energyGapLimitMs(m_options.intervalMs, meanCycleMs, m_options.timeoutMs), &added);
    m_lifetime.add(address, added, now);
    m->added = {added, m->energy.sums()};
    // Asks where the reading will go before it is written there: the append happens later, in
    // Books::take(), but the JSON and the other sinks need serial and workbook name too.
    const ModuleRecording::Place place = m->recording->next(now);
    const ModuleEnergy energy = energyOf(*m, now);
    m_poller.setEnergy(address, energy);
    reading.serial = place.serial;
    reading.workbook = place.bookName + QStringLiteral(".xlsx");
    reading.bookRows = place.rowsAfter;
    // Goes on counting across workbooks; within a run, address and number together tell readings
    // apart.
    reading.seq = ++m->seq;
    reading.run = m_run;
    reading.totals = ReadingTotals{energy.run.wattHours(),
                                   energy.run.ampereHours(),
                                   energy.lifetime.wattHours(),
                                   energy.lifetime.ampereHours(),
                                   energy.since,
                                   energy.restarted};
    // Built once for all sinks, and only after every field above is filled in.
    if (m_sinksWantJson)
        reading.json = readingJson(reading);
    for (ReadingSink *s : m_sinks)
        s->take(reading);
}

// A failure here does not stop the logger. m_totalsRestarted then carries the reason, and
// energyOf() passes it on with every reading.
void BusLogger::openTotals(const QString &folder)
{
    QString notice, error;
    if (!m_lifetime.open(folder, m_benchKey, &notice, &error)) {
        // Counted all the same, from 0 and in memory only: the readings say so.
        m_totalsRestarted = QStringLiteral("the totals cannot be kept: ") + error;
        event(EventLevel::Warning,
              QStringLiteral("totals: %1; the lifetime totals of this run start from 0 and are "
                             "not kept")
                  .arg(error));
    } else {
        m_totalsRestarted = m_lifetime.restarted();
        if (!notice.isEmpty())
            event(EventLevel::Warning, notice);
    }
    const QDateTime now = QDateTime::currentDateTime();
    // Gives the poller each module's energy before the first reply: the run's sums are still
    // empty, the lifetime sums are those just opened.
    for (Module &m : m_modules) {
        m_lifetime.entry(m.address, now);
        m_poller.setEnergy(m.address, energyOf(m, now));
    }
}

ModuleEnergy BusLogger::energyOf(const Module &m, const QDateTime &now)
{
    const LifetimeEntry &e = m_lifetime.entry(m.address, now);
    return {m.energy.sums(), e.sums, m.energy.gaps(), e.since, m_totalsRestarted};
}

void BusLogger::writeTotals()
{
    // What the writer found since the last tick, then the totals as they stand.
    const QString problem = m_lifetime.writeProblem();
    // m_totalsFailing remembers what was last reported, so only changes are logged. Ticks that
    // find no problem, "disk full", "disk full" and no problem give nothing, one warning, nothing
    // and one notice.
    if (problem.isEmpty() && std::exchange(m_totalsFailing, false))
        event(EventLevel::Notice, QStringLiteral("totals: written again to %1")
                                      .arg(QDir::toNativeSeparators(m_lifetime.path())));
    else if (!problem.isEmpty() && !std::exchange(m_totalsFailing, true))
        event(EventLevel::Warning,
              QStringLiteral("totals: cannot write %1: %2; trying again every second")
                  .arg(QDir::toNativeSeparators(m_lifetime.path()), problem));
    // Comes after the check, so the outcome of this write is reported by a later tick.
    m_lifetime.writeLater();
}

// Writes at once and reports the result itself, as no later tick will. The timer must be stopped
// before, because the totals are closed here.
void BusLogger::writeLastTotals()
{
    QString error;
    if (!m_lifetime.write(&error))
        event(EventLevel::Warning,
              QStringLiteral("totals: cannot write %1: %2; the lifetime totals of the last "
                             "second are lost")
                  .arg(QDir::toNativeSeparators(m_lifetime.path()), error));
    m_lifetime.close();
}

bool BusLogger::startHttp(const QString &folder)
{
    m_http = std::make_unique<HttpServer>(m_options.http, folder);
    QString why;
    QString warning;
    if (!m_http->start(&why, &warning)) {
        writeErr(QStringLiteral("quorvel-log: ") + why);
        // Elsewhere a set m_http is taken to mean a running server, so a failed one must not stay.
        m_http.reset();
        return false;
    }
    event(EventLevel::Info,
          QStringLiteral("http: serving the page, /metrics and /api/modules on %1%2")
              .arg(m_http->url(), m_options.http.token.isEmpty()
                                      ? QString()
                                      : QStringLiteral(" (a token is needed)")));
    if (!warning.isEmpty())
        event(EventLevel::Info, warning);
    HttpServer *http = m_http.get();
    http->setRun(m_run);
    http->setHealth(health());
    http->flush(); // the modules are there from the first request on
    // The server is also the context object of the connection, so Qt drops the connection when the
    // server is destroyed and the captured pointer cannot be used after that.
    connect(&m_saves, &SaveQueue::saved, http, [http](quint64, const SaveOutcome &o) {
        if (o.saved)
            http->addWorkbook(o.path);
    });
    return true;
}

BusHealth BusLogger::health() const
{
    BusHealth h = m_poller.health();
    h.runStart = m_added.runStart;
    h.broker = m_added.broker;
    h.inFlight = m_added.inFlight;
    h.saveFailures = m_added.saveFailures;
    h.journalFailures = m_added.journalFailures;
    return h;
}

// Skips building the health when no sink wants it and nothing is connected to the signal. A
// listener that connects later gets the next change, not the present state.
void BusLogger::publishHealth()
{
    const bool heard = isSignalConnected(QMetaMethod::fromSignal(&BusLogger::healthChanged));
    if (!heard && std::none_of(m_sinks.begin(), m_sinks.end(),
                               [](const ReadingSink *s) { return s->wantsHealth(); }))
        return;
    const BusHealth h = health();
    for (ReadingSink *s : m_sinks)
        if (s->wantsHealth())
            s->healthChanged(h);
    emit healthChanged(h);
}

void BusLogger::event(EventLevel level, const QString &text)
{
    m_console.event(level, text);
    if (m_http)
        m_http->addEvent(QDateTime::currentDateTime(), text);
}

void BusLogger::journalEvent(const JournalEvent &e)
{
    if (e.kind == JournalEvent::Kind::Failed) {
        ++m_added.journalFailures;
        publishHealth();
    }
    // Stays 0 when the journal is not the current one of any module.
    int address = 0;
    for (const Module &m : m_modules)
        if (m.recording && m.recording->journal() == e.book)
            address = m.address;
    event(journalEventText(e, address));
}

// Only asks: the poller ends in its own time and its stopped signal then runs finish(). Further
// requests do nothing.
void BusLogger::requestStop()
{
    if (m_stopping)
        return;
    m_stopping = true;
    m_poller.stop();
}

void BusLogger::rotate()
{
    for (Module &m : m_modules) {
        if (m.recording && m.recording->isOpen()) {
            // Logged before the save, while name and row count still belong to the workbook being
            // closed. Modules without an open workbook are passed over.
            event(EventLevel::Info, QStringLiteral("module %1: new workbook after %2 (%3 readings)")
                                        .arg(m.address)
                                        .arg(m.recording->bookName())
                                        .arg(m.recording->rows()));
            m.recording->save();
            m_console.setRows(m.address, 0);
        }
    }
}

void BusLogger::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    // A tick after writeLastTotals() would write to totals that are already closed.
    m_totalsTimer.stop();
    writeLastTotals();
    m_console.endTable();
    for (Module &m : m_modules)
        if (m.recording)
            m.recording->save();
    // The saves just queued are worked off before the kept ones are counted. Those that failed get
    // one more try, and what is left after it decides the result.
    m_saves.drain();
    if (m_saves.keptCount() > 0) {
        m_saves.retryKept();
        m_saves.drain();
    }
    m_console.summary(m_poller.stats(), health());
    const int unsaved = m_saves.keptCount();
    if (unsaved > 0)
        event(EventLevel::Error,
              QStringLiteral("stop: %1 workbooks could not be saved; their journals stay in %2 "
                             "and are recovered at the next start")
                  .arg(unsaved)
                  .arg(QDir::toNativeSeparators(m_options.outDir)));
    else
        event(EventLevel::Notice, QStringLiteral("stop: every workbook saved"));
    if (m_mqtt)
        m_mqtt->stop(); // after the last reading: the retained status says "offline"
    m_poller.close();
    // Comes last, with everything saved and closed, since a listener may end the program on it.
    // With no workbook left unsaved the code is 0; with two left it is 1, not 2.
    emit finished(unsaved > 0 ? 1 : 0);
}
