#pragma once

#include "logger/reading/reading.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QLocale>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

// The timing of one bus: how long exchanges take on the wire, when each
// cycle over all modules starts, and when a reply is complete.

// One poll exchange on the wire: the 8-byte request, the 15-byte reply, 10
// bits a byte (start, 8 data, stop), and the 3.5 characters of silence
// Modbus RTU needs before the next frame.
double exchangeLineMs(int baud);
// The silence before a request: 3.5 characters.
qint64 frameGapNs(int baud);
// The silence before a request with `extraMs` more for modules that need
// longer to turn round.
qint64 requestGapNs(int baud, int extraMs);
// A cycle over `modules` modules when every one answers at once, each
// request after `extraGapMs` more silence.
double cycleLineMs(int modules, int baud, int extraGapMs = 0);
// The warning given at start when a cycle cannot fit the interval; empty
// when it fits.
QString cycleWarning(int modules, int baud, int intervalMs, int extraGapMs = 0);

// Cycles start on a steady clock at start + k * interval. A cycle that ends
// after the next start has passed does not make it up: the next cycle starts
// at the first start still ahead, and every start skipped is counted. With
// an interval of 0 each cycle starts as soon as the last one has ended.
class Cadence
{
public:
    explicit Cadence(qint64 intervalNs) : m_intervalNs(intervalNs) {}

    // The first cycle starts at nowNs.
    void start(qint64 nowNs);
    // The cycle under way has ended at nowNs; returns when the next starts.
    qint64 next(qint64 nowNs);
    qint64 intervalNs() const { return m_intervalNs; }
    quint64 missed() const { return m_missed; }
    quint64 cycles() const { return m_cycles; }

private:
    qint64 m_intervalNs;
    qint64 m_startNs = 0;
    qint64 m_k = 0;
    quint64 m_missed = 0;
    quint64 m_cycles = 0;
};

// Which modules each cycle polls. Every module whose last poll was answered
// is in every cycle. Of those whose last poll failed, at most one is tried in
// a cycle, after the others, so that a timeout never delays a module that
// answers and modules that fell silent together are tried in turn. After
// LostAfter failures in a row a module is backed off: it is tried again after
// 1 s, then after twice as long each time it stays silent, up to every 10 s.
// A module that answers is back in every cycle at once.
class PollPlan
{
public:
    static constexpr int LostAfter = 3;
    static constexpr qint64 FirstRetryNs = 1000000000;
    static constexpr qint64 LongestRetryNs = 10000000000;

    explicit PollPlan(int modules);

    // The modules (their indexes) the cycle starting at nowNs polls, in order.
    std::vector<int> cycle(qint64 nowNs) const;
    // The outcome of a poll of module i ending at nowNs. Returns true when
    // the module has just been backed off or has just come back.
    bool answered(int i);
    bool failed(int i, qint64 nowNs);

    // When the first module that failed is due; nullopt when none failed.
    std::optional<qint64> nextRetryNs() const;
    bool backedOff(int i) const { return m_modules[size_t(i)].retryNs > 0; }
    int failuresInRow(int i) const { return m_modules[size_t(i)].failuresInRow; }

private:
    struct Module {
        int failuresInRow = 0;
        qint64 retryNs = 0; // the wait before the next try; 0 while not backed off
        qint64 dueNs = 0;   // when it is tried next
    };
    std::vector<Module> m_modules;
};

// How many bytes the reply whose first bytes are `head` has in all, once
// that can be told: 5 for an exception, 5 + byte count for a register read,
// 8 for a write echo. nullopt while too few bytes are in, or when the
// function code is none of these (then only the timeout ends it).
std::optional<int> replyLength(QByteArrayView head);

// The reply to the poll of `address` in the bytes received so far, as soon
// as it is whole. Bytes before it that cannot be its start (a glitch as the
// line turns round, noise) are passed over, and so is a frame that ends
// with a wrong CRC, or a header whose byte count promises more than has
// come, so that the real reply after it is still found. nullopt while
// nothing whole is in; `rx` keeps what may still become one.
std::optional<QByteArray> takeReply(QByteArray &rx, uint8_t address);

// An adapter that hears its own sending hands each request back before the
// answer. The bytes after a send are looked at until they tell: while they
// are the start of the request (Waiting); the request itself, which is taken
// out of `rx` (Skipped); anything else (None), left as it is. A write's
// answer repeats its request, so only a read can show an echo.
enum class EchoCheck { Waiting, Skipped, None };
EchoCheck skipEcho(QByteArray &rx, QByteArrayView request);

// What the logger says, once, of an adapter that echoes.
QString echoNotice(const QString &port);

// Watches for modules that fail only right after another module's good
// reply, as where a module needs more silence before a request than the
// 3.5 characters the line gives it. The hint comes once a module's last
// Window polls hold Needed such failures, one of them after an answer of
// its own, and no failure elsewhere: a module that is gone fails wherever
// it is polled and never answers, and one that was silent and is back has
// all its failures before its answers.
class TurnaroundWatch
{
public:
    static constexpr int Window = 10;
    static constexpr int Needed = 3;

    // A poll of the module at `address`; `afterOtherReply`: it went out
    // right after another module's good reply. Returns the hint the first
    // time in a run the polls call for it.
    std::optional<QString> polled(int address, bool good, bool afterOtherReply);

private:
    struct Poll {
        int address;
        bool good;
        bool afterOtherReply;
    };
    std::vector<Poll> m_polls; // the last polls of every module, oldest first
    bool m_told = false;
};

// A reply to the poll of `address` that takeReply returned, judged as the
// window judges it: a reply to a read of five registers. Its CRC is not
// checked again; takeReply returns no frame whose CRC is wrong. The reading
// comes with its module, registers 0 to 2, the texts the window shows and
// `time`; its place in the run and its workbook are given later.
std::optional<LoggedReading> judgeReply(const QByteArray &reply, uint8_t address,
                                        const QLocale &locale, const QDateTime &time = {});
