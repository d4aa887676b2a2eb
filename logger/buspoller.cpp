#include "logger/buspoller.h"

#include "protocol/core/modbus.h"
#include "state/version.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

namespace
{
constexpr int ReopenEveryMs = 3000;
constexpr qint64 SleptGapNs = 4000000;
} // namespace

BusPoller::BusPoller(const LogOptions &options, QObject *parent)
    : QObject(parent), m_options(options),
      m_port(m_line, options.port, PortCounting::AdaptersOnly, scanPorts),
      m_plan(int(options.addresses.size())), m_cadence(qint64(options.intervalMs) * 1000000)
{
    m_clock.start();
    m_replyTimer.setSingleShot(true);
    m_replyTimer.setTimerType(Qt::PreciseTimer);
    m_reopenTimer.setInterval(ReopenEveryMs);
    connect(&m_cycleTimer, &FineTimer::timeout, this, &BusPoller::startCycle);
    connect(&m_gapTimer, &FineTimer::timeout, this, &BusPoller::sendCurrent);
    connect(&m_replyTimer, &QTimer::timeout, this, [this] { complete(nullptr); });
    connect(&m_reopenTimer, &QTimer::timeout, this, &BusPoller::retryOpen);
    connect(&m_line, &SerialLine::readyRead, this, &BusPoller::onReadyRead);
    connect(&m_line, &SerialLine::lost, this, &BusPoller::onPortLost);

    m_health.version = QStringLiteral(QUORVEL_VERSION);
    m_health.port = m_options.port;
    m_health.intervalMs = m_options.intervalMs;
    for (int a : m_options.addresses) {
        m_modules.push_back({a, false, PollRequest(uint8_t(a))});
        ModuleHealth h;
        h.address = a;
        m_health.modules.push_back(h);
    }
}

BusPoller::~BusPoller()
{
    close();
}

bool BusPoller::open(QString *why)
{
    LineSettings line;
    line.baudRate = m_options.baud;
    QString notice;
    const SerialLine::Outcome opened = m_port.open(line, &notice);
    m_health.device = m_port.device();
    if (!notice.isEmpty())
        emit logLine(notice, EventLevel::Info);
    if (!opened.ok()) {
        *why = m_port.failureText(opened);
        return false;
    }
    m_health.portOpen = true;
    m_health.portReason.clear();
    m_flushInput = true;
    return true;
}

void BusPoller::start()
{
    m_cadence.start(nowNs());
    changed();
    startCycle();
}

void BusPoller::close()
{
    m_line.close();
}

void BusPoller::setEnergy(int address, const ModuleEnergy &energy)
{
    for (ModuleHealth &h : m_health.modules)
        if (h.address == address)
            h.energy = energy;
}

void BusPoller::setSpoolDepth(qint64 depth)
{
    if (m_health.spoolDepth == depth)
        return;
    m_health.spoolDepth = depth;
    changed();
}

void BusPoller::onPortLost(const QString &why)
{
    m_replyTimer.stop();
    m_gapTimer.stop();
    m_cycleTimer.stop();
    m_pos = -1;
    emit logLine(QStringLiteral("port lost: %1 (%2): %3; trying again every %4 s")
                     .arg(m_options.port, m_health.device, why)
                     .arg(ReopenEveryMs / 1000),
                 EventLevel::Warning);
    m_health.portOpen = false;
    m_health.portReason = why;
    // Nothing answers on a port that is gone; the next reading says otherwise.
    for (size_t i = 0; i < m_modules.size(); ++i) {
        ModuleHealth &h = healthOf(int(i));
        if (h.answering) {
            h.answering = false;
            emit moduleAnswering(h.address, false);
        }
    }
    emit portOpenChanged(false);
    changed();
    if (m_stopping) {
        endStopped();
        return;
    }
    m_reopenTimer.start();
}

void BusPoller::retryOpen()
{
    QString why;
    if (!open(&why)) {
        if (why != m_health.portReason) {
            m_health.portReason = why;
            changed();
        }
        return;
    }
    m_reopenTimer.stop();
    emit logLine(QStringLiteral("port back: %1 (%2)").arg(m_options.port, m_health.device),
                 EventLevel::Notice);
    emit portOpenChanged(true);
    m_cadence.start(nowNs());
    changed();
    startCycle();
}

void BusPoller::startCycle()
{
    if (!m_line.isOpen() || m_stopping)
        return;
    m_cycleStartNs = nowNs();
    m_order = m_plan.cycle(m_cycleStartNs);
    if (m_order.empty()) {
        finishCycle();
        return;
    }
    m_pos = 0;
    sendCurrent();
}

void BusPoller::sendCurrent()
{
    if (!m_line.isOpen() || m_pos < 0)
        return;
    // Whatever came after the last reply (a late answer, noise) is not the
    // start of this one. Bytes between exchanges are read and dropped as
    // they come, so the line's input is only flushed where an answer may
    // still be on its way: after a poll that failed, and at the start.
    if (std::exchange(m_flushInput, false))
        m_line.clearInput();
    m_rx.clear();
    m_heard = false;
    m_echoChecked = false;
    m_line.write(m_modules[size_t(m_order[size_t(m_pos)])].request);
    m_replyTimer.start(m_options.timeoutMs);
}

void BusPoller::onReadyRead()
{
    const QByteArray bytes = m_line.read(0);
    if (m_pos < 0 || !m_replyTimer.isActive())
        return;
    m_rx += bytes;
    const Module &current = m_modules[size_t(m_order[size_t(m_pos)])];
    if (!m_echoChecked) {
        const EchoCheck echo = skipEcho(m_rx, current.request);
        if (echo == EchoCheck::Waiting)
            return;
        m_echoChecked = true;
        if (echo == EchoCheck::Skipped && !std::exchange(m_echoTold, true))
            emit logLine(echoNotice(m_options.port), EventLevel::Info);
        if (m_rx.isEmpty())
            return;
    }
    m_heard = true;
    const auto address = uint8_t(current.address);
    if (const auto reply = takeReply(m_rx, address))
        complete(&*reply);
}

void BusPoller::complete(const QByteArray *reply)
{
    m_replyTimer.stop();
    if (m_pos < 0)
        return;
    const int i = m_order[size_t(m_pos)];
    Module &m = m_modules[size_t(i)];
    ModuleHealth &h = healthOf(i);
    const QDateTime now = localNow();
    m_lastEndNs = nowNs();
    const auto reading =
        reply ? judgeReply(*reply, uint8_t(m.address), QLocale(), now) : std::nullopt;
    // Only a reply within the cycle is right before this one: the first poll
    // of a cycle comes after the cadence's wait.
    const bool afterOtherReply = m_pos > 0 && m_lastGood;
    m_lastGood = reading.has_value();
    if (const auto hint = m_turnaround.polled(m.address, m_lastGood, afterOtherReply))
        emit logLine(*hint, EventLevel::Info);
    if (reading) {
        if (!m_rx.isEmpty())
            m_flushInput = true; // more came than the reply
        ++h.good;
        h.last = reading->raw;
        h.lastTime = now;
        m_plan.answered(i);
        h.backedOff = false;
        if (m.lostTold)
            emit logLine(QStringLiteral("module %1 back").arg(m.address), EventLevel::Notice);
        m.lostTold = false;
        if (!h.answering) {
            h.answering = true;
            emit moduleAnswering(m.address, true);
        }
        emit replied(*reading);
    } else {
        m_flushInput = true;
        if (reply)
            ++h.bad;
        else
            ++h.missed;
        m_plan.failed(i, m_lastEndNs);
        h.backedOff = m_plan.backedOff(i);
        if (m_plan.failuresInRow(i) >= PollPlan::LostAfter && !m.lostTold) {
            m.lostTold = true;
            emit logLine(QStringLiteral("module %1 lost: %2; polled less often until it answers")
                             .arg(m.address)
                             .arg(reply || m_heard ? QStringLiteral("bad replies")
                                                   : QStringLiteral("no answer")),
                         EventLevel::Warning);
            if (h.answering) {
                h.answering = false;
                emit moduleAnswering(m.address, false);
            }
        }
    }
    changed();

    if (m_stopping) {
        endStopped();
        return;
    }
    ++m_pos;
    if (m_pos < int(m_order.size()))
        waitGap();
    else
        finishCycle();
}

void BusPoller::waitGap()
{
    // The silence runs from the end of the reply. A short one (9600 baud
    // and up: 3.65 ms at most) is slept here: a round through the event
    // loop for it would cost more than the wait, and nothing else is due on
    // the bus meanwhile. Longer ones go through the loop.
    const qint64 gap = requestGapNs(m_options.baud, m_options.frameGapMs);
    const qint64 left = m_lastEndNs + gap - nowNs();
    if (gap > SleptGapNs) {
        m_gapTimer.start(std::max<qint64>(left, 1));
        return;
    }
    if (left > 0) {
        timespec wait{};
        wait.tv_nsec = long(left);
        while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
        }
    }
    sendCurrent();
}

void BusPoller::finishCycle()
{
    const qint64 now = nowNs();
    const double ms = double(now - m_cycleStartNs) / 1e6;
    m_pos = -1;
    ++m_stats.cycles;
    m_stats.totalMs += ms;
    m_stats.longestMs = std::max(m_stats.longestMs, ms);
    qint64 due = m_cadence.next(now);
    m_stats.missed = m_cadence.missed();
    m_health.cycleMs = ms;
    m_health.cyclesMissed = m_cadence.missed();
    // The next request waits for the silence after the last reply, also when
    // cycles follow each other at once.
    if (m_lastEndNs >= 0)
        due = std::max(due, m_lastEndNs + requestGapNs(m_options.baud, m_options.frameGapMs));
    // With nothing to poll until a backed-off module is due, wait for it
    // rather than turn cycles over empty.
    if (const auto retry = m_plan.nextRetryNs(); m_order.empty() && retry)
        due = std::max(due, *retry);
    emit cycleFinished();
    changed();
    if (!m_stopping)
        m_cycleTimer.start(std::max<qint64>(1, due - nowNs()));
}

void BusPoller::endStopped()
{
    if (m_stopped)
        return;
    m_stopped = true;
    m_cycleTimer.stop();
    m_replyTimer.stop();
    m_gapTimer.stop();
    m_reopenTimer.stop();
    m_pos = -1;
    emit stopped();
}

void BusPoller::stop()
{
    if (m_stopping)
        return;
    m_stopping = true;
    // Between exchanges nothing is under way; otherwise complete() ends it.
    if (m_pos < 0 || !m_replyTimer.isActive())
        endStopped();
}
