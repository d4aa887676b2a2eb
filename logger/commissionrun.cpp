/*
 * Lists the serial ports, scans a bus for modules or gives a module another address, and turns the
 * outcome into an exit status. Scan and assign build a plan from the options, open one
 * LineExchange and hand it by reference to scanBus() or assignAddress(), which call it with a
 * request and a baud rate and get back the raw bytes. Each call blocks in its own event loop until
 * the answer is in, the timeout passes or the port goes. A lost port is remembered in the
 * exchange, so both runs look at failed() before they trust the result.
 */
#include "logger/commissionrun.h"

#include "logger/core/commission.h"
#include "serial/line/pinnedport.h"
#include "serial/line/systemline.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace
{

// Flushed line by line, so that a reader on a pipe sees a result when it is found rather than at
// the end.
void say(FILE *to, const QString &line)
{
    std::fputs((line + QLatin1Char('\n')).toLocal8Bit().constData(), to);
    std::fflush(to);
}

int listPorts()
{
    PortScan scan = scanPorts();
    scan.byPathFolder = QStringLiteral("/dev/serial/by-path");
    const QList<ListedPort> ports = listedPorts(scan);
    if (ports.isEmpty()) {
        say(stdout, QStringLiteral("no serial ports found"));
        // Finding no ports is an answer, not a failure, so the status is still 0.
        return 0;
    }
    // Each is opened and closed at once, to tell a busy or forbidden port.
    for (const ListedPort &p : ports)
        for (const QString &l : listedPortLines(p, openProblem(p.port.systemLocation)))
            say(stdout, l);
    return 0;
}

// The line of one commissioning run: one request at a time, each after the
// silence the line needs, each answer waited for up to the timeout.
class LineExchange
{
public:
    explicit LineExchange(const LogOptions &o)
        : m_options(o), m_port(m_line, o.port, PortCounting::AdaptersOnly, scanPorts)
    {
        QObject::connect(&m_line, &SerialLine::lost, [this](const QString &why) { m_lost = why; });
    }

    bool open(int baud)
    {
        LineSettings s;
        s.baudRate = baud;
        QString notice;
        const SerialLine::Outcome opened = m_port.open(s, &notice);
        if (!opened.ok()) {
            say(stderr, QStringLiteral("quorvel-log: ") + m_port.failureText(opened));
            return false;
        }
        m_baud = baud;
        say(stderr, QStringLiteral("port %1").arg(m_port.startText()));
        return true;
    }

    // Nonempty once the port has gone or refused a rate.
    const QString &failed() const { return m_lost; }

    QByteArray operator()(const QByteArray &request, int baud)
    {
        // A failure sticks: every later call returns empty at once, which the caller cannot tell
        // from silence except through failed().
        if (!m_lost.isEmpty())
            return {};
        if (baud != m_baud) {
            LineSettings s;
            s.baudRate = baud;
            if (const SerialLine::Outcome o = m_line.reconfigure(s); !o.ok()) {
                m_lost = QStringLiteral("%1 baud refused: %2").arg(baud).arg(o.detail);
                return {};
            }
            m_baud = baud;
        }
        // After a change of rate, so the silence is computed for the rate about to be used. Input
        // is cleared after the wait, which also drops late bytes that came during it.
        waitSilence(baud);
        m_line.clearInput();
        QByteArray rx;
        const bool read = request.size() > 1 && uint8_t(request[1]) == 0x03;
        // A write's answer repeats it: only reads tell whether the adapter
        // echoes, and a write skips an echo only from an adapter known to.
        bool echoChecked = !read && !m_echoes;
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        const auto conn = QObject::connect(&m_line, &SerialLine::readyRead, [&] {
            rx += m_line.read(0);
            if (!echoChecked) {
                const EchoCheck echo = skipEcho(rx, request);
                // What came so far is a beginning of the request, such as 5 of its 8 bytes: it may
                // be the echo or the start of a write's answer, so more is needed to tell.
                if (echo == EchoCheck::Waiting)
                    return;
                echoChecked = true;
                if (echo == EchoCheck::Skipped && read && !m_echoes) {
                    m_echoes = true;
                    say(stderr, echoNotice(m_options.port));
                }
            }
            if (whole(rx, request))
                loop.quit();
        });
        // The constructor's handler was connected first, so m_lost is set by the time this one
        // ends the loop.
        QObject::connect(&m_line, &SerialLine::lost, &loop, &QEventLoop::quit);
        if (!m_line.write(request)) {
            QObject::disconnect(conn);
            m_lost = QStringLiteral("the write failed");
            return {};
        }
        // One timeout for the whole answer, echo included; arriving bytes do not restart it.
        timer.start(m_options.timeoutMs);
        loop.exec();
        // The handler refers to locals of this call and has no receiver to end it, so it must be
        // gone before they are.
        QObject::disconnect(conn);
        // The silence before the next request counts from here, after a timeout too.
        m_endedAt.start();
        return rx;
    }

private:
    // Tells when to stop waiting, not whether the answer is good: the first test goes by length
    // alone, so a read reply with byte count 10 is whole at 5 + 10 = 15 bytes whatever its CRC.
    static bool whole(const QByteArray &rx, const QByteArray &request)
    {
        if (rx.isEmpty())
            return false;
        const auto length = replyLength(rx);
        if (length && rx.size() >= *length)
            return true;
        // With noise in front the length is unknown or wrong, so a read's reply is also searched
        // for by address and CRC. takeReply() removes bytes from its buffer, hence the copy.
        QByteArray copy = rx;
        return uint8_t(request[1]) == 0x03 && takeReply(copy, uint8_t(request[0])).has_value();
    }

    void waitSilence(int baud)
    {
        if (!m_endedAt.isValid())
            return;
        // At 9600 baud with no extra gap the silence is 35 bits, about 3.65 ms; if 1 ms has passed
        // since the last exchange, about 2.65 ms is slept.
        const qint64 left = requestGapNs(baud, m_options.frameGapMs) - m_endedAt.nsecsElapsed();
        if (left <= 0)
            return;
        timespec wait{time_t(left / 1000000000), long(left % 1000000000)};
        // An interrupted sleep leaves the remaining time in wait, so the loop sleeps only the
        // rest.
        while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
        }
    }

    LogOptions m_options;
    SystemSerialLine m_line;
    PinnedPort m_port;
    QElapsedTimer m_endedAt;
    QString m_lost;
    int m_baud = 0;
    bool m_echoes = false;
};

ScanPlan scanPlan(const LogOptions &o)
{
    ScanPlan plan;
    plan.bauds = o.commission.bauds;
    plan.addresses = o.addresses;
    plan.timeoutMs = o.timeoutMs;
    plan.frameGapMs = o.frameGapMs;
    plan.allBauds = o.commission.allBauds;
    return plan;
}

int scan(const LogOptions &o)
{
    const ScanPlan plan = scanPlan(o);
    const bool json = o.print == PrintMode::Jsonl;
    // With JSON chosen, standard output carries nothing but the found modules, one object a line.
    FILE *const words = json ? stderr : stdout;
    LineExchange line(o);
    // The plan needs at least one rate, since front() of an empty list is undefined.
    if (!line.open(plan.bauds.front()))
        return 1;
    say(words, QStringLiteral("scanning addresses %1 at %2 baud, %3 ms timeout: at most %4")
                   .arg(addressListText(plan.addresses), numberListText(plan.bauds, u","))
                   .arg(o.timeoutMs)
                   .arg(durationWords(scanLongestMs(plan))));
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    QElapsedTimer clock;
    clock.start();
    size_t printed = 0;
    const auto progress = [&](int done, int planned, int baud, int address,
                              const ScanReport &sofar) {
        // The report holds all modules found so far; printed marks how many were already told, so
        // each is printed once.
        for (; printed < sofar.found.size(); ++printed) {
            if (terminal)
                std::fputs("\r\033[K", stderr);
            if (json)
                say(stdout, QString::fromUtf8(foundJson(sofar.found[printed])));
            else
                say(stdout, QStringLiteral("found ") + foundText(sofar.found[printed]));
        }
        if (!terminal)
            return;
        // Assumes the rest goes at the pace so far: 20 of 100 done in 10 s gives 10 × 80 / 20 = 40
        // s left. The max avoids dividing by zero before the first is done.
        const qint64 left = clock.elapsed() * (planned - done) / std::max(done, 1);
        std::fprintf(stderr, "\r\033[K%d baud, address %d: %d of %d, about %s left", baud, address,
                     done, planned, durationWords(left).toLocal8Bit().constData());
        std::fflush(stderr);
    };
    const ScanReport report = scanBus(plan, std::ref(line), progress);
    if (terminal)
        std::fputs("\r\033[K", stderr);
    if (!line.failed().isEmpty()) {
        say(stderr, QStringLiteral("quorvel-log: the scan stopped: %1").arg(line.failed()));
        return 1;
    }
    for (const QString &l : scanSummary(plan, report))
        say(words, l);
    // A collision also counts as finding something, so status 1 means the bus gave neither.
    return report.found.empty() && report.collisions.empty() ? 1 : 0;
}

int assign(const LogOptions &o)
{
    AssignPlan plan;
    plan.from = o.commission.from;
    plan.to = o.commission.to;
    plan.baud = o.baud;
    plan.broadcast = o.commission.broadcast;
    plan.scan = scanPlan(o);
    // The addresses given in the options are replaced by the full range from 1 to MaxBusAddress.
    plan.scan.addresses.clear();
    for (int a = 1; a <= MaxBusAddress; ++a)
        plan.scan.addresses << a;
    LineExchange line(o);
    if (!line.open(plan.baud))
        return 1;
    if (plan.broadcast)
        say(stdout, QStringLiteral("looking for every module at %1 baud first: at most %2")
                        .arg(plan.baud)
                        .arg(durationWords(scanLongestMs(
                            {{plan.baud}, plan.scan.addresses, o.timeoutMs, o.frameGapMs}))));
    const AssignResult result = assignAddress(plan, std::ref(line));
    if (!line.failed().isEmpty()) {
        say(stderr, QStringLiteral("quorvel-log: stopped: %1").arg(line.failed()));
        return 1;
    }
    for (const QString &l : result.lines)
        say(stdout, l);
    return result.done ? 0 : 1;
}

} // namespace

int runCommission(const LogOptions &options)
{
    switch (options.commission.run) {
    case CommissionOptions::Run::ListPorts:
        return listPorts();
    case CommissionOptions::Run::Scan:
        return scan(options);
    case CommissionOptions::Run::Assign:
        return assign(options);
    case CommissionOptions::Run::None:
        break;
    }
    // Reached when no commissioning run was chosen.
    return 2;
}
