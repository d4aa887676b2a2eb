#pragma once

// A serial line in memory with the simulated module at its far end: the
// module's own framing, answers and faults (tools/simcore), on a clock that
// the test moves on, so a whole exchange takes no real time.

#include "serial/line/serialline.h"
#include "tools/simcore.h"

#include <QList>
#include <vector>

class MemoryLine : public SerialLine
{
    Q_OBJECT
public:
    // The device name under which the line opens.
    static QString device() { return QStringLiteral("mem:COM1"); }

    explicit MemoryLine(sim::Options options = {}, QObject *parent = nullptr);

    Outcome open(const QString &device, const LineSettings &line) override;
    Outcome reconfigure(const LineSettings &line) override;
    void close() override;
    bool isOpen() const override { return m_open; }
    void setInputLimit(qint64 bytes) override { m_limit = bytes; }
    bool write(const QByteArray &bytes) override;
    QByteArray read(qint64 maxBytes) override;
    qint64 bytesWaiting() const override { return m_input.size(); }
    void clearInput() override { m_input.clear(); }

    // Far end: what the module is and does.
    sim::Meter &meter() { return m_meter; }
    sim::Options &faults() { return m_options; }
    // Another program holds the device: opens fail as for a port in use.
    void setHeld(bool held) { m_held = held; }

    // Moves the clock on, delivering every reply piece that falls due.
    void advance(int ms);
    // Bytes the far end sends of its own accord, at once.
    void inject(const QByteArray &bytes);
    // The device goes away under the open line.
    void unplug();

    // Requests as the module framed them, and when (clock ms) they came.
    const std::vector<sim::Frame> &requests() const { return m_requests; }
    double now() const { return m_nowMs; }
    LineSettings settings() const { return m_line; }

private:
    void deliver(const QByteArray &bytes);

    sim::Options m_options;
    sim::Meter m_meter;
    sim::RequestFramer m_framer{1.0};
    std::vector<sim::Frame> m_requests;
    std::vector<sim::Piece> m_pending; // atMs on the line's clock
    QByteArray m_input;
    LineSettings m_line;
    qint64 m_limit = 0;
    double m_nowMs = 0;
    bool m_open = false;
    bool m_held = false;
};
