#pragma once

#include "serial/core/commsettings.h"
#include "serial/core/portmap.h"
#include "serial/line/serialline.h"

#include <functional>
#include <optional>

// The port of one unattended run: what the given name (COMn or a device
// path) named at start, opened again after a loss only when that same device
// is back, never another one that the name has come to name meanwhile.
class PinnedPort
{
public:
    using Scanner = std::function<PortScan()>;

    PinnedPort(SerialLine &line, QString given, PortCounting counting, Scanner scan);

    // The first open names the device; every later one (after a loss)
    // opens that device again if it is there, and nothing else. While the
    // given name names another device, `notice` gets one line about it, once
    // for each such device.
    SerialLine::Outcome open(const LineSettings &settings, QString *notice);

    QString given() const { return m_given; }
    // The device found last; empty before the first open found one.
    QString device() const { return m_device; }
    // The adapter the first open found, whatever spelling named it; empty
    // before then.
    const PortIdentity &adapter() const { return m_adapter; }
    // How the name came to name the device, for the start line.
    QString startText() const;
    // One line: why the last open failed, and what to do.
    QString failureText(const SerialLine::Outcome &outcome) const;

private:
    SerialLine::Outcome openDevice(const LineSettings &settings);
    QString otherDeviceNotice(const PortScan &scan);

    SerialLine &m_line;
    QString m_given;
    PortCounting m_counting;
    Scanner m_scan;
    std::optional<NamedPort> m_named;
    QString m_device;
    PortIdentity m_adapter{PortIdentity::Kind::Path, QString()};
    QString m_toldOf; // the other device last said; empty once back
};
