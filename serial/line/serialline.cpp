/*
 * Turns the outcome of an open into text for people, with fixed wording where the kind of failure
 * says enough and the line's own detail where it does not.
 */
#include "serial/line/serialline.h"

QString openFailureWords(const QString &device, const SerialLine::Outcome &outcome)
{
    // The line's detail names the device, which the words follow already.
    QString detail = outcome.detail;
    // The 2 skips the colon and space: for device "/dev/ttyS0", "/dev/ttyS0: Input/output error"
    // becomes "Input/output error". With an empty device the detail stays whole.
    if (!device.isEmpty() && detail.startsWith(device + QStringLiteral(": ")))
        detail = detail.mid(device.size() + 2);
    switch (outcome.failure) {
    case SerialLine::Failure::None:
        return {};
    case SerialLine::Failure::NoDevice:
        return QStringLiteral("no such device; is the adapter plugged in?");
    case SerialLine::Failure::InUse:
        return QStringLiteral("it is in use by another program");
    case SerialLine::Failure::Permission:
        return detail;
    case SerialLine::Failure::LineRefused:
        return QStringLiteral("the line settings were refused: ") + detail;
    case SerialLine::Failure::Other:
        break;
    }
    return detail;
}

QString openFailureText(const QString &port, const QString &device,
                        const SerialLine::Outcome &outcome)
{
    if (outcome.failure == SerialLine::Failure::None)
        return {};
    // A port given as the device path itself appears once; COM3 on /dev/ttyS0 reads "COM3
    // (/dev/ttyS0)".
    const QString what =
        device.isEmpty() || device == port ? port : QStringLiteral("%1 (%2)").arg(port, device);
    return QStringLiteral("cannot open %1: %2").arg(what, openFailureWords(device, outcome));
}
