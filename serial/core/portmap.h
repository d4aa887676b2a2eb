#pragma once

#include <QList>
#include <QString>
#include <QStringView>
#include <optional>

// A serial port as the system lists it.
struct DetectedPort {
    QString name;           // "ttyUSB0"
    QString systemLocation; // "/dev/ttyUSB0"
    QString description;    // "FT232R USB UART"
    // The USB adapter's own identity where the system tells it: an empty
    // serial number and zero ids otherwise.
    QString serialNumber;
    quint16 vendorId = 0;
    quint16 productId = 0;
};

// Which detected ports COMn counts when the ports folder has no entry COMn.
enum class PortCounting {
    // ttyUSB*, then ttyACM*, then every other port (ttyS*, ttyAMA*, ...): the
    // window, whose list shows each entry's device before it is opened.
    EveryPort,
    // ttyUSB*, then ttyACM* only: the logger, which nobody watches choose,
    // reaches an on-board UART only when it is named by path or by a link.
    AdaptersOnly,
};

// The device that a port number names right now.
struct PortDevice {
    QString path;
    QString description;
    // How the number named it: the n-th port counted, or 0 for the ports
    // folder's entry.
    int counted = 0;

    bool operator==(const PortDevice &) const = default;
};

// "COM1" to "COM999" give 1 to 999; anything else (COM0, COM01, com1,
// COM1000, a path) nothing. The one reading of a port name, for every
// program.
std::optional<int> parseComPort(QStringView text);

// <user config>/quorvel/ports: an entry COMn there (a link to a device) pins
// port n to that device.
QString portsFolder();

// USB adapters first, then ACM devices, then the rest; each group by number,
// so that the usual RS-485 adapter is port 1.
QList<DetectedPort> orderedPorts(QList<DetectedPort> ports);

// Port n: the entry COMn of the ports folder if there is one (a dangling link
// names a missing port), else the n-th of the detected ports that `counting`
// counts, in the order above, else nothing. Port numbers below 1 name
// nothing.
std::optional<PortDevice> resolvePort(int port, const QString &folder,
                                      const QList<DetectedPort> &detected,
                                      PortCounting counting = PortCounting::EveryPort);

// "/dev/ttyUSB0 — FT232R USB UART", or the path alone when the system gives
// no description.
QString portDescription(const PortDevice &device);

// What a lookup of ports sees: the ports folder, the system's lasting names
// of adapters and the detected ports. Tests fill it with folders of their
// own and a made-up list.
struct PortScan {
    QString portsFolder;
    QString byIdFolder; // /dev/serial/by-id
    QList<DetectedPort> detected;
    QString byPathFolder = {}; // /dev/serial/by-path; only the port listing reads it
};

// One port as --list-ports shows it: every COMn that names it in each
// program's counting (a ports-folder link included), and its lasting names.
struct ListedPort {
    DetectedPort port;
    QList<int> windowPorts; // COMn in the window (every port counted)
    QList<int> loggerPorts; // COMn in the logger (USB and ACM adapters only)
    QStringList byId;       // links in the by-id folder to this device
    QStringList byPath;
};
// The detected ports in COMn order, each with its names. Ports numbered
// up to the larger of the detected count and the highest ports-folder entry.
QList<ListedPort> listedPorts(const PortScan &scan);
// The port's lines: "COM1 (window and logger): /dev/ttyUSB0 — FT232R USB UART",
// then its lasting names, its USB identity and `openProblem` (empty: it opens).
QStringList listedPortLines(const ListedPort &port, const QString &openProblem);

// What stays the same about a device across unplugging and replugging:
// a link (a ports-folder entry, a /dev/serial/by-id/ name, any link the user
// named), else the USB adapter's ids and serial number, else the device path.
struct PortIdentity {
    enum class Kind { Link, Usb, Path };
    Kind kind = Kind::Path;
    QString key; // the link, "0403:6001:A10KXYZ", or the device path

    bool operator==(const PortIdentity &) const = default;
    // For a log line: "/dev/serial/by-id/…", "USB adapter 0403:6001 with serial
    // number A10KXYZ", "/dev/pts/3".
    QString text() const;
};

// What a port name given to a program (COMn or a device path) names at the
// moment of `scan`.
struct NamedPort {
    PortDevice device;
    PortIdentity identity;
};
std::optional<NamedPort> namePort(const QString &given, PortCounting counting,
                                  const PortScan &scan);

// What tells the adapter behind a named port from any other however the port
// was spelled (COMn, a ports-folder entry, a by-id name, the device path):
// the system's lasting name of the device or its USB ids, and only where
// the system knows neither, the link the name went through.
PortIdentity adapterIdentity(const NamedPort &named, const PortScan &scan);

// The device path with `identity` in `scan`, or empty while there is none.
QString locatePort(const PortIdentity &identity, const PortScan &scan);

// For the logger's start line: how `given` came to name the device.
// "COM1: /dev/ttyUSB0 — FT232R USB UART, the 1st USB adapter (COMn counts
// ttyUSB*, then ttyACM*), held to /dev/serial/by-id/…".
QString namedPortText(const QString &given, const NamedPort &named, PortCounting counting);
