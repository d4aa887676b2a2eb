#pragma once

#include <QList>
#include <QString>
#include <optional>

// A serial port as the system lists it.
struct DetectedPort {
    QString name;           // "ttyUSB0"
    QString systemLocation; // "/dev/ttyUSB0"
    QString description;    // "FT232R USB UART"
};

// The device that a port number names right now.
struct PortDevice {
    QString path;
    QString description;

    bool operator==(const PortDevice &) const = default;
};

// <user config>/quorvel/ports: an entry COMn there (a link to a device) pins
// port n to that device.
QString portsFolder();

// USB adapters first, then ACM devices, then the rest; each group by number,
// so that the usual RS-485 adapter is port 1.
QList<DetectedPort> orderedPorts(QList<DetectedPort> ports);

// Port n: the entry COMn of the ports folder if there is one (a dangling link
// names a missing port), else the n-th of the detected ports in the order
// above, else nothing. Port numbers below 1 name nothing.
std::optional<PortDevice> resolvePort(int port, const QString &folder,
                                      const QList<DetectedPort> &detected);

// "/dev/ttyUSB0 — FT232R USB UART", or the path alone when the system gives
// no description.
QString portDescription(const PortDevice &device);
