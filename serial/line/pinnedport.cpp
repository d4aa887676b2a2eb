/*
 * Ties the name a run was given to one device identity and reopens by that identity alone. The
 * first successful lookup stores what the name led to; from then on each open takes a fresh scan,
 * searches it for the stored identity, and may write a notice when the name leads elsewhere.
 */
#include "serial/line/pinnedport.h"

#include <utility>

PinnedPort::PinnedPort(SerialLine &line, QString given, PortCounting counting, Scanner scan)
    : m_line(line), m_given(std::move(given)), m_counting(counting), m_scan(std::move(scan))
{
}

SerialLine::Outcome PinnedPort::open(const LineSettings &settings, QString *notice)
{
    const PortScan scan = m_scan();
    // The lookup sets the pin, not a successful open: a device that is found but busy stays the
    // one later calls look for.
    if (!m_named) {
        m_named = namePort(m_given, m_counting, scan);
        if (!m_named)
            return {SerialLine::Failure::NoDevice, m_given};
        m_device = m_named->device.path;
        m_adapter = adapterIdentity(*m_named, scan);
        return openDevice(settings);
    }
    const QString device = locatePort(m_named->identity, scan);
    // m_device keeps the last path found, so failureText can still name it. `notice` must not be
    // null; it is overwritten here, with empty text when there is nothing new to say.
    if (device.isEmpty()) {
        *notice = otherDeviceNotice(scan);
        return {SerialLine::Failure::NoDevice, m_given};
    }
    m_device = device;
    SerialLine::Outcome outcome = openDevice(settings);
    // After a successful reopen, the next loss may announce the same other device again.
    if (outcome.ok())
        m_toldOf.clear();
    return outcome;
}

QString PinnedPort::otherDeviceNotice(const PortScan &scan)
{
    const auto now = namePort(m_given, m_counting, scan);
    if (!now || now->identity == m_named->identity || now->device.path == m_toldOf)
        return {};
    m_toldOf = now->device.path;
    QString other = portDescription(now->device);
    if (now->identity.key != now->device.path)
        other += QStringLiteral(", ") + now->identity.text();
    return QStringLiteral("%1 now names %2, not the device this run started on; waiting for %3")
        .arg(m_given, other, m_named->identity.text());
}

SerialLine::Outcome PinnedPort::openDevice(const LineSettings &settings)
{
    SerialLine::Outcome outcome = m_line.open(m_device, settings);
    if (outcome.ok())
        m_line.clearInput();
    return outcome;
}

QString PinnedPort::startText() const
{
    return m_named ? namedPortText(m_given, *m_named, m_counting) : QString();
}

QString PinnedPort::failureText(const SerialLine::Outcome &outcome) const
{
    return openFailureText(m_given, m_device, outcome);
}
