/*
 * Connects the port lookup to the running system: it gathers the ports Qt reports and the ports
 * folder afresh on each call, keeping nothing between calls, and tries out whether a device can be
 * opened.
 */
#include "serial/line/systemline.h"

#include <QFile>
#include <QSerialPortInfo>
#include <cerrno>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

QList<DetectedPort> detectedPorts()
{
    QList<DetectedPort> ports;
    const auto infos = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo &info : infos)
        ports.append({info.portName(), info.systemLocation(), info.description(),
                      info.serialNumber(),
                      info.hasVendorIdentifier() ? info.vendorIdentifier() : quint16(0),
                      info.hasProductIdentifier() ? info.productIdentifier() : quint16(0)});
    return ports;
}

PortScan scanPorts()
{
    return {portsFolder(), QStringLiteral("/dev/serial/by-id"), detectedPorts()};
}

std::optional<PortDevice> resolvePort(int port, PortCounting counting)
{
    return resolvePort(port, portsFolder(), detectedPorts(), counting);
}

QString openProblem(const QString &device)
{
    // A real open with default settings, so the device is briefly held and a port this program
    // already has open counts as in use.
    SystemSerialLine line;
    const SerialLine::Outcome opened = line.open(device, LineSettings{});
    line.close();
    if (opened.ok())
        return {};
    // Without "cannot open DEVICE: ", as the listing names the device already.
    return openFailureWords({}, opened);
}

int deviceAccess(const QString &devicePath)
{
#ifdef Q_OS_WIN
    Q_UNUSED(devicePath);
    return 0;
#else
    // access() judges by the real user id, not the effective one. errno is read within the same
    // expression, before the temporary path is freed.
    return ::access(QFile::encodeName(devicePath).constData(), R_OK | W_OK) == 0 ? 0 : errno;
#endif
}
