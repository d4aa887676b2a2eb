/*
 * Shows what the logger does on the standard streams: a table redrawn in place when no print mode
 * is set and stdout is a terminal, otherwise CSV or JSON lines for readings and plain lines for
 * events. Readings and bus health only update the rows and mark the table dirty; a timer does the
 * drawing once start() has run. Everything printed passes through write(), which notices a stdout
 * that can no longer be written, turns the table off, moves events to stderr and emits
 * outputClosed(). At the end, endTable() comes before summary(), so that the summary is printed as
 * lines and not queued for the table.
 */
#include "logger/logconsole.h"
#include "logger/core/eventlevel.h"

#include <QDir>
#include <cerrno>
#include <cstring>
#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace
{
constexpr int TableEveryMs = 250;
constexpr int RecentEvents = 4;

#ifdef Q_OS_WIN
int terminalWidth()
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        // Both edges are inclusive: a window from column 0 to column 119 is 120 wide.
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 20)
            return columns;
    }
    return 100;
}

bool stdoutIsTerminal()
{
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

// Windows' consoles have no journal to tell priorities to.
QByteArray levelPrefix(FILE *, EventLevel)
{
    return {};
}
#else
int terminalWidth()
{
    winsize ws{};
    // A terminal may report 0 columns; that, like any width up to 20, gives the default of 100.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20)
        return ws.ws_col;
    return 100;
}

bool stdoutIsTerminal()
{
    return isatty(STDOUT_FILENO);
}

QByteArray levelPrefix(FILE *f, EventLevel level)
{
    return journalPrefix(f, level);
}
#endif
} // namespace

QByteArray errorLinePrefix(FILE *file)
{
    return levelPrefix(file, EventLevel::Error);
}

LogConsole::LogConsole(const LogOptions &options, QObject *parent)
    : QObject(parent), m_print(options.print)
{
    m_tableTimer.setInterval(TableEveryMs);
    connect(&m_tableTimer, &QTimer::timeout, this, &LogConsole::refreshTable);
    // The table is made of cursor escapes, which would only litter a file or a pipe.
    m_table = m_print == PrintMode::None && stdoutIsTerminal();
#ifdef Q_OS_WIN
    // Our texts are UTF-8; the console shows them as such only when told.
    ::SetConsoleOutputCP(CP_UTF8);
#endif
    // With CSV or JSON lines, stdout carries data alone, so that whatever parses it never meets an
    // event.
    m_eventsOnStderr = m_print != PrintMode::None;
    m_bus.port = options.port;
    m_bus.intervalMs = options.intervalMs;
    for (int a : options.addresses) {
        Row r;
        r.status.address = a;
        m_rows.push_back(r);
    }
}

// Null for an address that has no row; callers then skip the update.
LogConsole::Row *LogConsole::row(int address)
{
    for (Row &r : m_rows)
        if (r.status.address == address)
            return &r;
    return nullptr;
}

void LogConsole::write(FILE *f, const QByteArray &bytes)
{
    if (f == stdout && m_stdoutClosed)
        return;
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), f);
    // SIGPIPE is ignored, so a reader that went away shows as a failed
    // flush; the logger then ends as it does on SIGTERM.
    if (std::fflush(f) == 0 || f != stdout)
        return;
    // Kept at once, since later calls may overwrite errno.
    const int error = errno;
    // A reader that is merely slow (a non-blocking pipe) has not gone away.
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
        // The stream's error flag stays set until it is cleared.
        std::clearerr(f);
        return;
    }
    // These are set before event(), which comes back through write(): the message must go to
    // stderr, not to the dead stream or into a table nobody will see.
    m_stdoutClosed = true;
    m_table = false;
    m_eventsOnStderr = true;
    if (error == EPIPE)
        event(EventLevel::Info, QStringLiteral("standard output closed: stopping"));
    else
        event(EventLevel::Error, QStringLiteral("cannot write to standard output: %1; stopping")
                                     .arg(QString::fromLocal8Bit(std::strerror(error))));
    emit outputClosed();
}

void LogConsole::event(EventLevel level, const QString &text)
{
    const QString line = eventLine(QDateTime::currentDateTime(), text);
    // Before the table is up (recovery at start, say) a line of its own.
    if (m_table && m_tableTimer.isActive()) {
        m_bus.recentEvents.push_back(line);
        // The oldest makes room: a fifth event pushes out the first.
        if (m_bus.recentEvents.size() > size_t(RecentEvents))
            m_bus.recentEvents.erase(m_bus.recentEvents.begin());
        m_tableDirty = true;
        return;
    }
    // Here m_table means a table not yet started or already ended; its events go to stderr.
    FILE *f = m_table || m_eventsOnStderr || m_stdoutClosed ? stderr : stdout;
    write(f, levelPrefix(f, level) + line.toUtf8() + '\n');
}

void LogConsole::start(const QString &folder)
{
    m_bus.folder = QDir::toNativeSeparators(folder);
    if (m_print == PrintMode::Csv)
        write(stdout, csvHeader().toUtf8() + '\n');
    if (m_table)
        m_tableTimer.start();
}

void LogConsole::take(const LoggedReading &reading)
{
    if (m_table) {
        if (Row *r = row(reading.address)) {
            r->status.texts = reading.texts;
            r->status.rows = reading.bookRows;
            r->sinceGood.start();
            m_tableDirty = true;
        }
    }
    if (m_print == PrintMode::Csv)
        write(stdout, csvLine(reading).toUtf8() + '\n');
    else if (m_print == PrintMode::Jsonl)
        write(stdout, readingJson(reading) + '\n');
}

// Changes the count alone: the row's age still runs from its last reading.
void LogConsole::setRows(int address, int rows)
{
    if (Row *r = row(address)) {
        r->status.rows = rows;
        m_tableDirty = true;
    }
}

void LogConsole::showHealth(const BusHealth &health)
{
    if (!m_table)
        return;
    for (const ModuleHealth &h : health.modules) {
        if (Row *r = row(h.address)) {
            r->status.good = h.good;
            r->status.bad = h.bad;
            r->status.missed = h.missed;
            // A module without one good reading is not shown as answering, even if its health says
            // so.
            r->status.answering = h.answering && h.good > 0;
            r->status.backedOff = h.backedOff;
        }
    }
    m_bus.portOpen = health.portOpen;
    m_bus.lastCycleMs = health.cycleMs;
    m_bus.missed = health.cyclesMissed;
    m_tableDirty = true;
}

void LogConsole::refreshTable()
{
    if (!m_table || !m_tableDirty)
        return;
    m_tableDirty = false;
    std::vector<ModuleStatus> rows;
    for (Row &r : m_rows) {
        // -1 stands for a module that has given no reading yet.
        r.status.ageMs = r.sinceGood.isValid() ? r.sinceGood.elapsed() : -1;
        rows.push_back(r.status);
    }
    // Moves the cursor home and clears the screen below it. The width is asked for at each
    // drawing, so a resized window is followed.
    const QString text = QStringLiteral("\x1b[H\x1b[J") + renderTable(rows, m_bus, terminalWidth());
    write(stdout, text.toUtf8());
    // The ages move on even when nothing else does.
    m_tableDirty = true;
}

void LogConsole::endTable()
{
    if (!m_table)
        return;
    // Forces a last drawing with what came in since the timer's last tick. m_table stays set,
    // which sends later events to stderr.
    m_tableDirty = true;
    refreshTable();
    m_tableTimer.stop();
}

void LogConsole::summary(const CycleStats &stats, const BusHealth &health)
{
    // Without a cycle there is no average to divide out; 4 cycles in 10 ms give 2.5.
    if (stats.cycles > 0)
        event(EventLevel::Info,
              QStringLiteral("cycles: %1, %2 ms on average, %3 ms the longest, %4 missed")
                  .arg(stats.cycles)
                  .arg(stats.totalMs / double(stats.cycles), 0, 'f', 1)
                  .arg(stats.longestMs, 0, 'f', 1)
                  .arg(stats.missed));
    for (const ModuleHealth &h : health.modules) {
        // The table's words and counts, as the API gives them.
        QString line = QStringLiteral("module %1: %2 good, %3 bad, %4 missed")
                           .arg(h.address)
                           .arg(h.good)
                           .arg(h.bad)
                           .arg(h.missed);
        if (const auto &e = h.energy)
            line += energySummary(*e);
        event(EventLevel::Info, line);
    }
}
