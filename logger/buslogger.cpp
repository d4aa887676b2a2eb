#include "logger/buslogger.h"

#include "logger/mqtt/mqttlink.h"
#include "protocol/modbus.h"
#include "recording/journal.h"
#include "recording/recordformat.h"
#include "recording/recovery.h"
#include "serial/qtserialline.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <cerrno>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace
{
constexpr int ReopenEveryMs = 3000;
constexpr int TableEveryMs = 250;
// Failed exchanges in a row before a module that answered counts as lost.
constexpr int LostAfter = 3;
constexpr int RecentEvents = 4;

void writeOut(FILE *f, const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), f);
    std::fflush(f);
}

int terminalWidth()
{
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20)
        return ws.ws_col;
    return 100;
}
} // namespace

BusLogger::BusLogger(LogOptions options, QObject *parent)
    : QObject(parent), m_options(std::move(options)),
      m_cadence(qint64(m_options.intervalMs) * 1000000)
{
    m_clock.start();
    for (QTimer *t : {&m_cycleTimer, &m_replyTimer}) {
        t->setSingleShot(true);
        t->setTimerType(Qt::PreciseTimer);
    }
    m_reopenTimer.setInterval(ReopenEveryMs);
    m_tableTimer.setInterval(TableEveryMs);
    connect(&m_cycleTimer, &QTimer::timeout, this, &BusLogger::startCycle);
    connect(&m_gapTimer, &FineTimer::timeout, this, &BusLogger::sendCurrent);
    connect(&m_replyTimer, &QTimer::timeout, this, [this] { complete(nullptr); });
    connect(&m_reopenTimer, &QTimer::timeout, this, &BusLogger::retryOpen);
    connect(&m_tableTimer, &QTimer::timeout, this, &BusLogger::refreshTable);
    connect(&m_line, &SerialLine::readyRead, this, &BusLogger::onReadyRead);
    connect(&m_line, &SerialLine::lost, this, &BusLogger::onPortLost);
    connect(&m_saves, &SaveQueue::saved, this,
            [this](quint64, const SaveOutcome &o) { event(saveOutcomeText(o)); });
    connect(&m_journals, &JournalWriter::event, this, &BusLogger::journalEvent);

    m_table = m_options.print == PrintMode::None && isatty(STDOUT_FILENO);
    m_eventsOnStderr = m_options.print != PrintMode::None;
    for (int a : m_options.addresses) {
        Module m;
        m.address = a;
        m.status.address = a;
        m_modules.push_back(std::move(m));
    }
}

BusLogger::~BusLogger()
{
    closePort();
}

void BusLogger::event(const QString &text)
{
    const QString line = eventLine(QDateTime::currentDateTime(), text);
    // Before the table is up (recovery at start, say) a line of its own.
    if (m_table && !m_tableTimer.isActive()) {
        writeOut(stderr, line);
        return;
    }
    if (m_table) {
        m_recentEvents.push_back(line);
        if (m_recentEvents.size() > size_t(RecentEvents))
            m_recentEvents.erase(m_recentEvents.begin());
        m_tableDirty = true;
        return;
    }
    writeOut(m_eventsOnStderr ? stderr : stdout, line);
}

int BusLogger::startUp()
{
    const QString folder = QDir(m_options.outDir).absolutePath();
    m_options.outDir = folder;
    if (!QDir().mkpath(folder) || !folderWritable(folder)) {
        writeOut(stderr, QStringLiteral("quorvel-log: cannot write into the folder %1")
                             .arg(QDir::toNativeSeparators(folder)));
        return 1;
    }
    for (const QString &line : recoveryLines(recoverJournals({folder})))
        event(line);

    QString why;
    if (openPort(&why) != OpenFailure::None) {
        writeOut(stderr, QStringLiteral("quorvel-log: ") + why);
        return 1;
    }
    for (Module &m : m_modules)
        m.recording = std::make_unique<ModuleRecording>(m.address, folder, m_journals, m_saves);

    event(QStringLiteral("start: port %1 (%2) at %3 baud, modules %4, every %5 ms, timeout %6 "
                         "ms, recording into %7")
              .arg(m_options.port, m_device)
              .arg(m_options.baud)
              .arg(addressListText(m_options.addresses))
              .arg(m_options.intervalMs)
              .arg(m_options.timeoutMs)
              .arg(QDir::toNativeSeparators(folder)));
    if (m_options.mqtt.enabled()) {
        m_mqtt = std::make_unique<MqttLink>(m_options.mqtt);
        connect(m_mqtt.get(), &MqttLink::logLine, this, &BusLogger::event);
        m_run = payloadTime(QDateTime::currentDateTime());
        QString why;
        if (!m_mqtt->start(folder, &why)) {
            writeOut(stderr, QStringLiteral("quorvel-log: ") + why);
            m_mqtt.reset();
            closePort();
            return 1;
        }
    }
    const QString warning =
        cycleWarning(int(m_modules.size()), m_options.baud, m_options.intervalMs);
    if (!warning.isEmpty())
        event(QStringLiteral("warning: ") + warning);
    if (m_options.print == PrintMode::Csv)
        writeOut(stdout, csvHeader());
    if (m_table)
        m_tableTimer.start();
    m_cadence.start(nowNs());
    startCycle();
    return 0;
}

OpenFailure BusLogger::openPort(QString *text)
{
    static const QRegularExpression com(QStringLiteral("^COM([1-9][0-9]{0,2})$"));
    const auto match = com.match(m_options.port);
    QString device = m_options.port;
    if (match.hasMatch()) {
        const auto resolved = resolvePort(match.captured(1).toInt());
        if (!resolved) {
            *text = openFailureText(OpenFailure::NoSuchDevice, m_options.port, {});
            return OpenFailure::NoSuchDevice;
        }
        device = resolved->path;
    }
    m_device = device;
    // Qt reports a lock held by another program and a lack of rights alike;
    // asking the system first tells them apart.
    if (const int error = deviceAccess(device); error != 0) {
        const OpenFailure f = openFailureFromErrno(error);
        *text = openFailureText(f, m_options.port, device, QString::fromLocal8Bit(strerror(error)));
        return f;
    }
    LineSettings line;
    line.baudRate = m_options.baud;
    const SerialLine::Outcome opened = m_line.open(device, line);
    if (opened.ok()) {
        m_line.clearInput();
        return OpenFailure::None;
    }
    // The line's detail names the device, which the text names already.
    QString detail = opened.detail;
    if (detail.startsWith(device + QStringLiteral(": ")))
        detail = detail.mid(device.size() + 2);
    OpenFailure f = OpenFailure::Other;
    switch (opened.failure) {
    case SerialLine::Failure::NoDevice:
        f = OpenFailure::NoSuchDevice;
        break;
    case SerialLine::Failure::InUse:
        f = OpenFailure::InUse;
        break;
    case SerialLine::Failure::LineRefused:
        detail = QStringLiteral("the line settings were refused: ") + detail;
        break;
    case SerialLine::Failure::None:
    case SerialLine::Failure::Other:
        break;
    }
    *text = openFailureText(f, m_options.port, device, detail);
    return f;
}

void BusLogger::closePort()
{
    m_line.close();
}

void BusLogger::onPortLost(const QString &why)
{
    m_replyTimer.stop();
    m_gapTimer.stop();
    m_cycleTimer.stop();
    m_index = -1;
    event(QStringLiteral("port lost: %1 (%2): %3; trying again every %4 s")
              .arg(m_options.port, m_device, why)
              .arg(ReopenEveryMs / 1000));
    if (m_stopping) {
        finish();
        return;
    }
    m_reopenTimer.start();
    m_tableDirty = true;
}

void BusLogger::retryOpen()
{
    QString why;
    if (openPort(&why) != OpenFailure::None)
        return;
    m_reopenTimer.stop();
    event(QStringLiteral("port back: %1 (%2)").arg(m_options.port, m_device));
    m_cadence.start(nowNs());
    startCycle();
}

void BusLogger::startCycle()
{
    if (!m_line.isOpen() || m_stopping)
        return;
    m_cycleStartNs = nowNs();
    m_index = 0;
    sendCurrent();
}

void BusLogger::sendCurrent()
{
    if (!m_line.isOpen() || m_index < 0)
        return;
    // Whatever came after the last reply (a late answer, noise) is not the
    // start of this one.
    m_line.clearInput();
    m_rx.clear();
    m_heard = false;
    const auto address = uint8_t(m_modules[size_t(m_index)].address);
    m_line.write(PollRequest(address));
    m_replyTimer.start(m_options.timeoutMs);
}

void BusLogger::onReadyRead()
{
    const QByteArray bytes = m_line.read(0);
    if (m_index < 0 || !m_replyTimer.isActive())
        return;
    m_rx += bytes;
    m_heard = true;
    if (const auto reply = takeReply(m_rx, uint8_t(m_modules[size_t(m_index)].address)))
        complete(&*reply);
}

void BusLogger::complete(const QByteArray *reply)
{
    m_replyTimer.stop();
    if (m_index < 0)
        return;
    Module &m = m_modules[size_t(m_index)];
    const QDateTime now = QDateTime::currentDateTime();
    const auto reading = reply ? judgeReply(*reply, uint8_t(m.address), QLocale()) : std::nullopt;
    if (reading) {
        ++m.status.good;
        m.status.texts = reading->texts;
        m.status.answering = true;
        m.sinceGood.start();
        if (m.lostTold) {
            event(QStringLiteral("module %1 back").arg(m.address));
            emit moduleAnswering(m.address, true);
        }
        m.failuresInRow = 0;
        m.lostTold = false;
        const auto appended = m.recording->append(now, *reading);
        m.status.rows = m.recording->rows();
        if (appended.rolledOver)
            event(QStringLiteral("module %1: rollover, %2 full; recording goes on in %3")
                      .arg(m.address)
                      .arg(appended.bookName, m.recording->bookName()));
        printReading(m, appended, *reading, now);
        publish(m, appended, *reading, now);
    } else {
        ++m.status.bad;
        ++m.failuresInRow;
        if (m.failuresInRow >= LostAfter && !m.lostTold) {
            m.lostTold = true;
            m.status.answering = false;
            if (m_mqtt)
                m_mqtt->setAnswering(m.address, false);
            event(QStringLiteral("module %1 lost: %2")
                      .arg(m.address)
                      .arg(reply || m_heard ? QStringLiteral("bad replies")
                                            : QStringLiteral("no answer")));
            emit moduleAnswering(m.address, false);
        }
    }
    m_tableDirty = true;

    if (m_stopping) {
        finish();
        return;
    }
    ++m_index;
    if (m_index < int(m_modules.size()))
        m_gapTimer.start(frameGapNs(m_options.baud));
    else
        finishCycle();
}

void BusLogger::finishCycle()
{
    const qint64 now = nowNs();
    m_lastCycleMs = double(now - m_cycleStartNs) / 1e6;
    ++m_cyclesDone;
    m_cycleMsTotal += m_lastCycleMs;
    m_longestCycleMs = std::max(m_longestCycleMs, m_lastCycleMs);
    m_index = -1;
    const qint64 due = m_cadence.next(now);
    m_cycleTimer.start(int(std::max<qint64>(0, (due - nowNs() + 999999) / 1000000)));
}

void BusLogger::journalEvent(const JournalEvent &e)
{
    int address = 0;
    for (const Module &m : m_modules)
        if (m.recording && m.recording->journal() == e.book)
            address = m.address;
    event(journalEventText(e, address));
}

void BusLogger::printReading(const Module &m, const ModuleRecording::Appended &a,
                             const ModuleReading &r, const QDateTime &now)
{
    const PrintedReading p{now, m.address, r.raw, a.serial, a.bookName + QStringLiteral(".xlsx")};
    if (m_options.print != PrintMode::None)
        writeOut(stdout, m_options.print == PrintMode::Csv ? csvLine(p) : jsonLine(p));
    emit readingRecorded(p);
}

void BusLogger::publish(Module &m, const ModuleRecording::Appended &a, const ModuleReading &r,
                        const QDateTime &now)
{
    if (!m_mqtt)
        return;
    MqttReading out;
    out.time = now;
    out.address = m.address;
    out.voltage_mV = r.raw[0];
    out.current_uA = r.raw[1];
    out.power_mW = r.raw[2];
    out.seq = ++m.seq;
    out.run = m_run;
    out.book = a.bookName + QStringLiteral(".xlsx");
    out.serial = a.serial;
    m_mqtt->submit(out);
}

void BusLogger::refreshTable()
{
    if (!m_table || !m_tableDirty)
        return;
    m_tableDirty = false;
    std::vector<ModuleStatus> rows;
    for (Module &m : m_modules) {
        m.status.ageMs = m.sinceGood.isValid() ? m.sinceGood.elapsed() : -1;
        rows.push_back(m.status);
    }
    BusStatus bus{m_options.port,     m_line.isOpen(),
                  m_lastCycleMs,      m_options.intervalMs,
                  m_cadence.missed(), QDir::toNativeSeparators(m_options.outDir),
                  m_recentEvents};
    const QString text = QStringLiteral("\x1b[H\x1b[J") + renderTable(rows, bus, terminalWidth());
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
    // The ages move on even when nothing else does.
    m_tableDirty = true;
}

void BusLogger::requestStop()
{
    if (m_stopping)
        return;
    m_stopping = true;
    // Between exchanges nothing is under way; otherwise complete() ends it.
    if (m_index < 0 || !m_replyTimer.isActive())
        finish();
}

void BusLogger::rotate()
{
    for (Module &m : m_modules) {
        if (m.recording && m.recording->isOpen()) {
            event(QStringLiteral("module %1: new workbook after %2 (%3 readings)")
                      .arg(m.address)
                      .arg(m.recording->bookName())
                      .arg(m.recording->rows()));
            m.recording->save();
            m.status.rows = 0;
        }
    }
    m_tableDirty = true;
}

void BusLogger::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    m_cycleTimer.stop();
    m_replyTimer.stop();
    m_gapTimer.stop();
    m_reopenTimer.stop();
    m_index = -1;
    if (m_table) {
        // The last state stays on the screen; the saves and the summary
        // follow it as lines.
        m_tableDirty = true;
        refreshTable();
        m_tableTimer.stop();
    }
    for (Module &m : m_modules)
        if (m.recording)
            m.recording->save();
    m_saves.drain();
    if (m_saves.keptCount() > 0) {
        m_saves.retryKept();
        m_saves.drain();
    }
    if (m_cyclesDone > 0)
        event(QStringLiteral("cycles: %1, %2 ms on average, %3 ms the longest, %4 missed")
                  .arg(m_cyclesDone)
                  .arg(m_cycleMsTotal / double(m_cyclesDone), 0, 'f', 1)
                  .arg(m_longestCycleMs, 0, 'f', 1)
                  .arg(m_cadence.missed()));
    for (const Module &m : m_modules)
        event(QStringLiteral("module %1: %2 readings, %3 polls without a good answer")
                  .arg(m.address)
                  .arg(m.status.good)
                  .arg(m.status.bad));
    const int unsaved = m_saves.keptCount();
    if (unsaved > 0)
        event(QStringLiteral("stop: %1 workbooks could not be saved; their journals stay in %2 "
                             "and are recovered at the next start")
                  .arg(unsaved)
                  .arg(QDir::toNativeSeparators(m_options.outDir)));
    else
        event(QStringLiteral("stop: every workbook saved"));
    if (m_mqtt)
        m_mqtt->stop(); // after the last reading: the retained status says "offline"
    closePort();
    emit finished(unsaved > 0 ? 1 : 0);
}
