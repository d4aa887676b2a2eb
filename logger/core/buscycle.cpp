#include "logger/core/buscycle.h"

#include "protocol/core/modbus.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace
{
constexpr int RequestBytes = 8;
constexpr int ReplyBytes = 15;
constexpr int BitsPerByte = 10;
constexpr double SilenceChars = 3.5;
} // namespace

double exchangeLineMs(int baud)
{
    return (RequestBytes + ReplyBytes + SilenceChars) * BitsPerByte * 1000.0 / baud;
}

qint64 frameGapNs(int baud)
{
    return qint64(std::ceil(SilenceChars * BitsPerByte * 1e9 / baud));
}

qint64 requestGapNs(int baud, int extraMs)
{
    return frameGapNs(baud) + qint64(extraMs) * 1000000;
}

double cycleLineMs(int modules, int baud, int extraGapMs)
{
    return modules * (exchangeLineMs(baud) + extraGapMs);
}

QString cycleWarning(int modules, int baud, int intervalMs, int extraGapMs)
{
    const double need = cycleLineMs(modules, baud, extraGapMs);
    if (need <= intervalMs)
        return {};
    return QStringLiteral("one cycle over %1 modules needs at least %2 ms at %3 baud, more than "
                          "the interval of %4 ms: cycles will be missed")
        .arg(modules)
        .arg(std::ceil(need), 0, 'f', 0)
        .arg(baud)
        .arg(intervalMs);
}

void Cadence::start(qint64 nowNs)
{
    m_startNs = nowNs;
    m_k = 0;
    m_cycles = 1;
}

qint64 Cadence::next(qint64 nowNs)
{
    if (m_intervalNs <= 0) {
        ++m_cycles;
        return nowNs;
    }
    ++m_k;
    qint64 due = m_startNs + m_k * m_intervalNs;
    if (due < nowNs) {
        const qint64 behind = (nowNs - due) / m_intervalNs + 1;
        m_missed += quint64(behind);
        m_k += behind;
        due = m_startNs + m_k * m_intervalNs;
    }
    ++m_cycles;
    return due;
}

PollPlan::PollPlan(int modules) : m_modules(size_t(std::max(modules, 0))) {}

std::vector<int> PollPlan::cycle(qint64 nowNs) const
{
    std::vector<int> order;
    order.reserve(m_modules.size());
    // Of the modules that failed their last poll, only the one due first.
    int retry = -1;
    for (size_t i = 0; i < m_modules.size(); ++i) {
        const Module &m = m_modules[i];
        if (m.failuresInRow == 0)
            order.push_back(int(i));
        else if (m.dueNs <= nowNs && (retry < 0 || m.dueNs < m_modules[size_t(retry)].dueNs))
            retry = int(i);
    }
    if (retry >= 0)
        order.push_back(retry);
    return order;
}

std::optional<qint64> PollPlan::nextRetryNs() const
{
    std::optional<qint64> first;
    for (const Module &m : m_modules)
        if (m.failuresInRow > 0 && (!first || m.dueNs < *first))
            first = m.dueNs;
    return first;
}

bool PollPlan::answered(int i)
{
    Module &m = m_modules[size_t(i)];
    const bool wasBackedOff = m.retryNs > 0;
    m = Module{};
    return wasBackedOff;
}

bool PollPlan::failed(int i, qint64 nowNs)
{
    Module &m = m_modules[size_t(i)];
    ++m.failuresInRow;
    if (m.retryNs > 0) {
        m.retryNs = std::min(m.retryNs * 2, LongestRetryNs);
        m.dueNs = nowNs + m.retryNs;
        return false;
    }
    if (m.failuresInRow < LostAfter) {
        // Tried again at the next cycle, but in the one place a cycle has
        // for a module that may not answer.
        m.dueNs = nowNs;
        return false;
    }
    m.retryNs = FirstRetryNs;
    m.dueNs = nowNs + m.retryNs;
    return true;
}

std::optional<int> replyLength(QByteArrayView head)
{
    if (head.size() < 2)
        return std::nullopt;
    const auto function = uint8_t(head[1]);
    if (function & 0x80)
        return 5;
    if (function == 0x06)
        return 8;
    if (function == 0x03) {
        if (head.size() < 3)
            return std::nullopt;
        return 5 + uint8_t(head[2]);
    }
    return std::nullopt;
}

std::optional<QByteArray> takeReply(QByteArray &rx, uint8_t address)
{
    // The first start that may still become a whole frame; nothing before
    // it can.
    qsizetype keepFrom = -1;
    for (qsizetype start = 0; start < rx.size(); ++start) {
        // Only the module's address followed by a read or its exception can
        // start the answer.
        if (uint8_t(rx[start]) != address ||
            (start + 1 < rx.size() && uint8_t(rx[start + 1]) != 0x03 &&
             uint8_t(rx[start + 1]) != 0x83))
            continue;
        const auto length = replyLength(
            QByteArrayView(rx).sliced(start, std::min<qsizetype>(3, rx.size() - start)));
        if (!length || rx.size() - start < *length) {
            // It may yet become the reply; but noise that looks like a header
            // with a large byte count must not hide a whole reply after it.
            if (keepFrom < 0)
                keepFrom = start;
            continue;
        }
        if (crcMatches(QByteArrayView(rx).sliced(start, *length))) {
            QByteArray frame = rx.mid(start, *length);
            rx.remove(0, start + *length);
            return frame;
        }
        // A look-alike inside noise: go on after its first byte.
    }
    if (keepFrom < 0)
        rx.clear();
    else
        rx.remove(0, keepFrom);
    return std::nullopt;
}

QString echoNotice(const QString &port)
{
    return QStringLiteral("the adapter on %1 echoes each request; the echo is skipped and the "
                          "reply after it judged")
        .arg(port);
}

EchoCheck skipEcho(QByteArray &rx, QByteArrayView request)
{
    if (request.isEmpty())
        return EchoCheck::None;
    if (rx.size() < request.size())
        return QByteArrayView(request).startsWith(rx) ? EchoCheck::Waiting : EchoCheck::None;
    if (!rx.startsWith(request))
        return EchoCheck::None;
    rx.remove(0, request.size());
    return EchoCheck::Skipped;
}

std::optional<QString> TurnaroundWatch::polled(int address, bool good, bool afterOtherReply)
{
    if (m_told)
        return std::nullopt;
    m_polls.push_back({address, good, afterOtherReply});
    int seen = 0, closeFailures = 0, otherFailures = 0;
    // A module that was silent and is back has its failures all before its
    // answers; turnaround makes them come between its answers.
    bool failedAfterAnswer = false;
    // Newest first, so that the window is the module's last polls; older
    // ones of this module are dropped as they fall out of it.
    for (auto it = m_polls.rbegin(); it != m_polls.rend();) {
        if (it->address != address) {
            ++it;
            continue;
        }
        if (seen == Window) {
            it = decltype(it)(m_polls.erase(std::next(it).base()));
            continue;
        }
        ++seen;
        if (it->good)
            failedAfterAnswer = failedAfterAnswer || closeFailures > 0;
        else if (it->afterOtherReply)
            ++closeFailures;
        else
            ++otherFailures;
        ++it;
    }
    if (closeFailures < Needed || !failedAfterAnswer || otherFailures > 0)
        return std::nullopt;
    m_told = true;
    m_polls.clear();
    return QStringLiteral("module %1 fails only right after another module's reply (%2 of its "
                          "last %3 polls) and answers otherwise: more turnaround may help, such "
                          "as --frame-gap 10ms (the gap is not changed by itself)")
        .arg(address)
        .arg(closeFailures)
        .arg(seen);
}

std::optional<LoggedReading> judgeReply(const QByteArray &reply, uint8_t address,
                                        const QLocale &locale, const QDateTime &time)
{
    // On the bytes as they came: the same check the window makes on its hex
    // text, and the same texts its labels show. takeReply found the frame by
    // its CRC, so only the rest of the check is made here.
    const auto reading = decodeCheckedPollReply(reply, address);
    if (!reading)
        return std::nullopt;
    LoggedReading out;
    out.time = time;
    out.address = address;
    out.raw = reading->registers();
    out.texts = readingTexts(*reading, locale);
    return out;
}
