/*
 * Plays a serial line and the module behind it on a clock that only advance() moves. write() cuts
 * the bytes into requests, lets the simulated meter answer and queues the reply pieces by due
 * time. advance() moves due pieces into the input buffer, from which read() takes them.
 */
#include "testing/memoryline.h"

#include <QMetaObject>
#include <algorithm>

MemoryLine::MemoryLine(sim::Options options, QObject *parent)
    : SerialLine(parent), m_options(std::move(options))
{
    m_meter.address = m_options.address;
    std::copy(m_options.values.begin(), m_options.values.end(), m_meter.registers.begin());
}

SerialLine::Outcome MemoryLine::open(const QString &name, const LineSettings &line)
{
    if (name != device())
        return {Failure::NoDevice, name};
    if (m_open || m_held)
        return {Failure::InUse, name};
    m_open = true;
    m_line = line;
    return {};
}

SerialLine::Outcome MemoryLine::reconfigure(const LineSettings &line)
{
    if (!m_open)
        return {Failure::Other, QStringLiteral("line is closed")};
    m_line = line;
    return {};
}

void MemoryLine::close()
{
    // Queued reply pieces survive a close: those falling due while the line is closed are dropped,
    // later ones reach a reopened line.
    m_open = false;
    m_input.clear();
}

bool MemoryLine::write(const QByteArray &bytes)
{
    if (!m_open)
        return false;
    // Whole frames: the tool writes each request in one piece.
    std::vector<sim::Frame> frames = m_framer.feed(bytes, m_nowMs);
    // Polling 1 ms ahead fetches a frame the framer still holds, without moving the clock.
    if (auto rest = m_framer.poll(m_nowMs + 1.0))
        frames.push_back(*rest);
    for (const sim::Frame &frame : frames) {
        m_requests.push_back(frame);
        if (const auto reply = sim::respond(m_meter, frame.bytes)) {
            for (sim::Piece piece : sim::planReply(*reply, m_options)) {
                // Planned times count from the request: a piece at 5 ms, written at 100, falls due
                // at 105.
                piece.atMs += int(m_nowMs);
                m_pending.push_back(piece);
            }
        }
    }
    // Stable, so pieces due at the same time keep their order.
    std::stable_sort(m_pending.begin(), m_pending.end(),
                     [](const sim::Piece &a, const sim::Piece &b) { return a.atMs < b.atMs; });
    // Replies come in only as the clock moves on, never inside the write.
    QMetaObject::invokeMethod(this, &SerialLine::bytesWritten, Qt::QueuedConnection);
    return true;
}

QByteArray MemoryLine::read(qint64 maxBytes)
{
    // Zero or less means everything.
    const qint64 n = maxBytes > 0 ? qMin(maxBytes, m_input.size()) : m_input.size();
    const QByteArray out = m_input.left(n);
    m_input.remove(0, n);
    return out;
}

void MemoryLine::advance(int ms)
{
    m_nowMs += ms;
    while (!m_pending.empty() && m_pending.front().atMs <= m_nowMs) {
        // The piece leaves the queue before delivery, because a readyRead handler may call
        // write(), which changes m_pending.
        const QByteArray bytes = m_pending.front().bytes;
        m_pending.erase(m_pending.begin());
        deliver(bytes);
    }
}

void MemoryLine::inject(const QByteArray &bytes)
{
    deliver(bytes);
}

void MemoryLine::unplug()
{
    if (!m_open)
        return;
    close();
    emit lost(QStringLiteral("unplugged"));
}

void MemoryLine::deliver(const QByteArray &bytes)
{
    // A closed line hears nothing, and a full input takes no more.
    if (!m_open || bytes.isEmpty())
        return;
    // With a limit of 16 and 12 bytes waiting, 6 arriving bytes lose their last 2; a limit of 0
    // means none.
    const qint64 room = m_limit > 0 ? qMax<qint64>(0, m_limit - m_input.size()) : bytes.size();
    m_input += bytes.left(room);
    emit readyRead();
}
