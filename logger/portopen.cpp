/*
 * Turns a failed attempt to open a serial port into one line for the user. An errno value is first
 * reduced to a kind of failure, and the kind then selects the wording; neither step keeps any
 * state.
 */
#include "logger/portopen.h"

#include <cerrno>

OpenFailure openFailureFromErrno(int error)
{
    switch (error) {
    case 0:
        return OpenFailure::None;
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return OpenFailure::NoSuchDevice;
    case EACCES:
    case EPERM:
        return OpenFailure::Permission;
    case EBUSY:
        return OpenFailure::InUse;
    // Callers who want the cause of an unlisted errno shown must pass it as the detail text.
    default:
        return OpenFailure::Other;
    }
}

QString openFailureText(OpenFailure failure, const QString &port, const QString &device,
                        const QString &detail)
{
    // The device is added only when it tells more: "meter" on /dev/ttyUSB0 reads "meter
    // (/dev/ttyUSB0)", while /dev/ttyUSB0 given directly appears once.
    const QString what =
        device.isEmpty() || device == port ? port : QStringLiteral("%1 (%2)").arg(port, device);
    switch (failure) {
    case OpenFailure::None:
        return {};
    case OpenFailure::NoSuchDevice:
        return QStringLiteral("cannot open %1: no such device; is the adapter plugged in?")
            .arg(what);
    case OpenFailure::InUse:
        return QStringLiteral("cannot open %1: it is in use by another program").arg(what);
    case OpenFailure::Permission:
        return QStringLiteral("cannot open %1: permission denied; add the user to the group "
                              "dialout (sudo usermod -aG dialout $USER) and log in again")
            .arg(what);
    case OpenFailure::Other:
        break;
    }
    // The only wording that uses the detail.
    return QStringLiteral("cannot open %1: %2").arg(what, detail);
}
