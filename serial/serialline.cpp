/*
 * Turns the outcome of a failed open into one English line for a log, naming the port as given,
 * the device where it differs and, for some kinds of failure, the line's own detail.
 */
#include "serial/serialline.h"

QString openFailureText(const QString &port, const QString &device,
                        const SerialLine::Outcome &outcome)
{
    const QString what =
        device.isEmpty() || device == port ? port : QStringLiteral("%1 (%2)").arg(port, device);
    // The line's detail names the device, which `what` names already.
    QString detail = outcome.detail;
    // With device "/dev/ttyUSB0" and detail "/dev/ttyUSB0: bad baud", cutting 12 + 2 characters
    // takes the colon and space too and leaves "bad baud". A detail without that prefix stays
    // whole.
    if (!device.isEmpty() && detail.startsWith(device + QStringLiteral(": ")))
        detail = detail.mid(device.size() + 2);
    switch (outcome.failure) {
    case SerialLine::Failure::None:
        return {};
    case SerialLine::Failure::NoDevice:
        return QStringLiteral("cannot open %1: no such device; is the adapter plugged in?")
            .arg(what);
    case SerialLine::Failure::InUse:
        return QStringLiteral("cannot open %1: it is in use by another program").arg(what);
    case SerialLine::Failure::Permission:
        return QStringLiteral("cannot open %1: %2").arg(what, detail);
    case SerialLine::Failure::LineRefused:
        return QStringLiteral("cannot open %1: the line settings were refused: %2")
            .arg(what, detail);
    case SerialLine::Failure::Other:
        break;
    }
    return QStringLiteral("cannot open %1: %2").arg(what, detail);
}
