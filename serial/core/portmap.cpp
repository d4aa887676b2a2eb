/*
 * Translates between COMn numbers, device files and lasting identities of serial ports, and words
 * the results for people. namePort has resolvePort find the device behind a COMn, by a
 * ports-folder link or else by counting, and pairs it with an identity; locatePort turns that
 * identity back into a path using a later scan. listedPorts works the other way round, trying
 * numbers on resolvePort for each detected port, so the listing follows the same rules. On Windows
 * the system's own COM names are used, without links or counting.
 */
#include "serial/core/portmap.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <algorithm>
#include <tuple>

QString portsFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/quorvel/ports");
}

namespace
{

// Orders ports by kind, then stem, then number as a number, then full name, so ttyUSB2 comes
// before ttyUSB10.
struct SortKey {
    int kind;
    QString stem;
    qint64 number;
    QString name;

    auto tie() const { return std::tie(kind, stem, number, name); }
};

SortKey sortKey(const QString &name)
{
    qsizetype digitsAt = name.size();
    while (digitsAt > 0 && name.at(digitsAt - 1).isDigit())
        --digitsAt;
    const QString stem = name.left(digitsAt);
    bool ok = false;
    qint64 number = name.mid(digitsAt).toLongLong(&ok);
    // No digits at the end, or too many for a qint64: such a name goes before the numbered ones of
    // its stem.
    if (!ok)
        number = -1;
    // Adapters sort ahead of the rest, so leaving out kind 2 removes only the tail and the
    // adapters keep their positions in both ways of counting.
    int kind = 2;
    if (stem == QLatin1String("ttyUSB"))
        kind = 0;
    else if (stem == QLatin1String("ttyACM"))
        kind = 1;
    return {kind, stem, number, name};
}

} // namespace

// Accepts COM1 to COM999 in capitals and without leading zeros, so a number has just one spelling;
// namePort treats COM0, COM01 and com1 as paths.
std::optional<int> parseComPort(QStringView text)
{
    if (!text.startsWith(QLatin1String("COM")))
        return std::nullopt;
    const QStringView digits = text.mid(3);
    if (digits.isEmpty() || digits.size() > 3 || digits.front() == u'0')
        return std::nullopt;
    int n = 0;
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        n = n * 10 + (c.unicode() - u'0');
    }
    return n;
}

QList<DetectedPort> orderedPorts(QList<DetectedPort> ports)
{
    std::stable_sort(ports.begin(), ports.end(), [](const DetectedPort &a, const DetectedPort &b) {
        return sortKey(a.name).tie() < sortKey(b.name).tie();
    });
    return ports;
}

// Finds the device behind COMn. Outside Windows a ports-folder entry wins over counting, and the
// last field of the result tells callers which it was: 0 for a link, the position from 1 for a
// counted port.
std::optional<PortDevice> resolvePort(int port, const QString &folder,
                                      const QList<DetectedPort> &detected, PortCounting counting)
{
    if (port < 1)
        return std::nullopt;
#ifdef Q_OS_WIN
    Q_UNUSED(folder);
    Q_UNUSED(counting);
    const QString name = QStringLiteral("COM%1").arg(port);
    for (const DetectedPort &p : detected) {
        if (p.name == name)
            return PortDevice{name, p.description, 0};
    }
    return PortDevice{name, QString(), 0};
#else
    const QFileInfo entry(QDir(folder).filePath(QStringLiteral("COM%1").arg(port)));
    // exists() follows links and is false for a dangling one, which isSymLink() still sees. Such
    // an entry ends with no value rather than falling through to counting, which could pick a
    // different device for the same number.
    if (entry.exists() || entry.isSymLink()) {
        // The real device, so that every program sees the same lock name
        // whichever way it reached the device.
        const QString device = entry.canonicalFilePath();
        if (device.isEmpty())
            return std::nullopt;
        for (const DetectedPort &p : detected) {
            if (QFileInfo(p.systemLocation).canonicalFilePath() == device &&
                !p.description.isEmpty())
                return PortDevice{device, p.description, 0};
        }
        // Without a description from the scan the entry's own path serves as one; namedPortText
        // recognises it and leaves it out.
        return PortDevice{device, QDir::toNativeSeparators(entry.filePath()), 0};
    }
    QList<DetectedPort> ordered = orderedPorts(detected);
    // With ttyS0, ttyACM0 and ttyUSB0 detected, the order is ttyUSB0, ttyACM0, ttyS0: COM2 is
    // ttyACM0 either way, but COM3 is ttyS0 when every port counts and nothing when only adapters
    // do.
    if (counting == PortCounting::AdaptersOnly)
        ordered.removeIf([](const DetectedPort &p) { return sortKey(p.name).kind > 1; });
    if (port > ordered.size())
        return std::nullopt;
    const DetectedPort &p = ordered.at(port - 1);
    return PortDevice{p.systemLocation, p.description, port};
#endif
}

QString portDescription(const PortDevice &device)
{
    if (device.description.isEmpty())
        return device.path;
    return device.path + QStringLiteral(" — ") + device.description;
}

QString PortIdentity::text() const
{
    if (kind != Kind::Usb)
        return QDir::toNativeSeparators(key);
    // The serial number may hold colons itself, so whatever follows the second colon is joined
    // again.
    const QStringList parts = key.split(QLatin1Char(':'));
    return QStringLiteral("the USB adapter %1:%2 with serial number %3")
        .arg(parts.value(0), parts.value(1), parts.mid(2).join(QLatin1Char(':')));
}

namespace
{

// Builds the key that namePort stores and locatePort compares, so both have to go through here.
// The numbers are padded to four hex digits, 0x403 giving 0403; the serial number goes in last so
// that a percent sign in it is not taken for a place marker.
QString usbKey(const DetectedPort &p)
{
    return QStringLiteral("%1:%2:%3")
        .arg(p.vendorId, 4, 16, QLatin1Char('0'))
        .arg(p.productId, 4, 16, QLatin1Char('0'))
        .arg(p.serialNumber);
}

#ifndef Q_OS_WIN // Windows names its ports itself: no device files to follow
// Returns a pointer into detected, valid only while that list is left unchanged. device is
// expected in canonical form, as the locations are resolved before the second comparison.
const DetectedPort *detectedAt(const QString &device, const QList<DetectedPort> &detected)
{
    for (const DetectedPort &p : detected) {
        if (p.systemLocation == device || QFileInfo(p.systemLocation).canonicalFilePath() == device)
            return &p;
    }
    return nullptr;
}

// The lasting identity of a device reached without a link of the user's.
PortIdentity identityOf(const QString &device, const PortScan &scan)
{
    // Best name first: a by-id link, then the USB serial number, and the bare path only when
    // neither is found, since a ttyUSB number may change when an adapter is plugged in again.
    if (!scan.byIdFolder.isEmpty()) {
        const QDir byId(scan.byIdFolder);
        // Links to device files need QDir::System to be listed; sorting by name keeps the choice
        // the same when several links lead to one device.
        const QStringList names = byId.entryList(QDir::System | QDir::Files, QDir::Name);
        for (const QString &name : names) {
            const QString link = byId.filePath(name);
            if (QFileInfo(link).canonicalFilePath() == device)
                return {PortIdentity::Kind::Link, link};
        }
    }
    if (const DetectedPort *p = detectedAt(device, scan.detected); p && !p->serialNumber.isEmpty())
        return {PortIdentity::Kind::Usb, usbKey(*p)};
    return {PortIdentity::Kind::Path, device};
}
#endif

QString ordinal(int n)
{
    const int tens = n % 100;
    const char *suffix = "th";
    // 11, 12 and 13 keep "th", also in 111 to 113, while 21 becomes 21st.
    if (tens < 11 || tens > 13) {
        if (n % 10 == 1)
            suffix = "st";
        else if (n % 10 == 2)
            suffix = "nd";
        else if (n % 10 == 3)
            suffix = "rd";
    }
    return QString::number(n) + QLatin1String(suffix);
}

} // namespace

std::optional<NamedPort> namePort(const QString &given, PortCounting counting, const PortScan &scan)
{
    if (const auto port = parseComPort(given)) {
        const auto device = resolvePort(*port, scan.portsFolder, scan.detected, counting);
        if (!device)
            return std::nullopt;
#ifdef Q_OS_WIN
        // Windows' own COMn: held to the adapter's serial number where
        // Windows reports one (it moves with the adapter to another COMn),
        // else to the name.
        for (const DetectedPort &p : scan.detected) {
            if (p.name == device->path && !p.serialNumber.isEmpty())
                return NamedPort{*device, {PortIdentity::Kind::Usb, usbKey(p)}};
        }
        return NamedPort{*device, {PortIdentity::Kind::Path, device->path}};
#else
        // Here the link is the identity, not the adapter behind it: pointing the link elsewhere
        // moves the port with it.
        if (device->counted == 0) {
            const QString entry = QDir(scan.portsFolder).filePath(given);
            return NamedPort{*device, {PortIdentity::Kind::Link, entry}};
        }
        // A counted position shifts when adapters come or go, so the identity is that of the
        // device found now.
        return NamedPort{*device, identityOf(device->path, scan)};
#endif
    }
#ifdef Q_OS_WIN
    return NamedPort{{given, QString(), 0}, {PortIdentity::Kind::Path, given}};
#else
    const QFileInfo info(given);
    const QString device = info.canonicalFilePath();
    if (device.isEmpty())
        return std::nullopt;
    const DetectedPort *p = detectedAt(device, scan.detected);
    NamedPort named{{device, p ? p->description : QString(), 0}, {}};
    // A link the user named (a by-id or by-path name, a udev rule's name) is
    // as lasting a name as there is.
    named.identity = info.isSymLink()
                         ? PortIdentity{PortIdentity::Kind::Link, info.absoluteFilePath()}
                         : identityOf(device, scan);
    return named;
#endif
}

// Identifies the adapter itself even when the user named it by a link; that link is the fallback
// when nothing better than a bare path is known.
PortIdentity adapterIdentity(const NamedPort &named, const PortScan &scan)
{
#ifdef Q_OS_WIN
    Q_UNUSED(scan);
    return named.identity;
#else
    const QString canonical = QFileInfo(named.device.path).canonicalFilePath();
    // An unplugged device has no canonical path, so the path stored when it was named is used
    // then.
    PortIdentity own = identityOf(canonical.isEmpty() ? named.device.path : canonical, scan);
    if (own.kind == PortIdentity::Kind::Path && named.identity.kind == PortIdentity::Kind::Link)
        return named.identity;
    return own;
#endif
}

QString locatePort(const PortIdentity &identity, const PortScan &scan)
{
    switch (identity.kind) {
    case PortIdentity::Kind::Link:
        // Resolved anew at each call, so a link that has moved from ttyUSB0 to ttyUSB1 yields the
        // new device, and a dangling one an empty string.
        return QFileInfo(identity.key).canonicalFilePath();
    case PortIdentity::Kind::Usb:
        for (const DetectedPort &p : scan.detected) {
            if (!p.serialNumber.isEmpty() && usbKey(p) == identity.key) {
                const QString device = QFileInfo(p.systemLocation).canonicalFilePath();
                return device.isEmpty() ? p.systemLocation : device;
            }
        }
        return {};
    case PortIdentity::Kind::Path:
#ifdef Q_OS_WIN
        return identity.key;
#else
        return QFileInfo::exists(identity.key) ? identity.key : QString();
#endif
    }
    return {};
}

QString namedPortText(const QString &given, const NamedPort &named, PortCounting counting)
{
    const PortDevice &d = named.device;
    QString text = d.path;
    if (!d.description.isEmpty() && d.description != QDir::toNativeSeparators(named.identity.key))
        text += QStringLiteral(" — ") + d.description;
    if (parseComPort(given)) {
#ifdef Q_OS_WIN
        // Windows' own name of the port: nothing counted, no link; only an
        // adapter that Windows knows by its serial number is held to it.
        if (named.identity.kind == PortIdentity::Kind::Usb)
            text += QStringLiteral("; held to %1").arg(named.identity.text());
        return text;
#endif
        // The link is named here already, so the closing "held to" part would only repeat it.
        if (d.counted == 0) {
            text += QStringLiteral(", by the ports-folder link %1").arg(named.identity.text());
            return text;
        }
        text += counting == PortCounting::AdaptersOnly
                    ? QStringLiteral(", the %1 USB adapter: without a ports-folder link, COMn "
                                     "counts ttyUSB*, then ttyACM*, never an on-board UART")
                          .arg(ordinal(d.counted))
                    : QStringLiteral(", the %1 port: without a ports-folder link, COMn counts "
                                     "ttyUSB*, then ttyACM*, then the others")
                          .arg(ordinal(d.counted));
    }
    // A bare path equal to the one that starts the text would add nothing.
    if (named.identity.kind != PortIdentity::Kind::Path || named.identity.key != d.path)
        text += QStringLiteral("; held to %1").arg(named.identity.text());
    return text;
}

namespace
{

QStringList linksTo(const QString &folder, const QString &device)
{
    QStringList out;
    // An empty name would make QDir read the current folder.
    if (folder.isEmpty())
        return out;
    const QDir dir(folder);
    const QStringList names = dir.entryList(QDir::System | QDir::Files, QDir::Name);
    for (const QString &name : names) {
        const QString link = dir.filePath(name);
        if (QFileInfo(link).canonicalFilePath() == device)
            out << link;
    }
    return out;
}

// The highest COMn entry in the ports folder.
int highestEntry(const QString &folder)
{
    int top = 0;
    if (folder.isEmpty())
        return top;
    const QStringList names =
        QDir(folder).entryList({QStringLiteral("COM*")}, QDir::System | QDir::Files);
    // The pattern also lets in names such as COM7.old; parseComPort refuses them and they count as
    // 0.
    for (const QString &name : names)
        top = std::max(top, parseComPort(name).value_or(0));
    return top;
}

QString comList(const QList<int> &ports)
{
    QStringList out;
    for (const int n : ports)
        out << QStringLiteral("COM%1").arg(n);
    return out.join(QStringLiteral(", "));
}

} // namespace

QList<ListedPort> listedPorts(const PortScan &scan)
{
    QList<ListedPort> out;
    // Counting ends at the number of detected ports and links end at the highest entry, so two
    // ports and a COM7 link mean trying 1 to 7.
    const int top = std::max(int(scan.detected.size()), highestEntry(scan.portsFolder));
    for (const DetectedPort &p : orderedPorts(scan.detected)) {
        ListedPort l;
        l.port = p;
        const QString device = QFileInfo(p.systemLocation).canonicalFilePath();
        const QString self = device.isEmpty() ? p.systemLocation : device;
        for (int n = 1; n <= top; ++n) {
            const auto named = [&](PortCounting counting) {
                const auto d = resolvePort(n, scan.portsFolder, scan.detected, counting);
                return d && (d->path == self || QFileInfo(d->path).canonicalFilePath() == self);
            };
            if (named(PortCounting::EveryPort))
                l.windowPorts << n;
            if (named(PortCounting::AdaptersOnly))
                l.loggerPorts << n;
        }
        l.byId = linksTo(scan.byIdFolder, self);
        l.byPath = linksTo(scan.byPathFolder, self);
        out << l;
    }
    return out;
}

QStringList listedPortLines(const ListedPort &port, const QString &openProblem)
{
    QString head;
    // Logger numbers from listedPorts are also among the window's, as adapters are counted first.
    // An on-board port third in line that also has a COM5 link reads "COM3, COM5 (window), COM5
    // (logger)".
    if (port.windowPorts == port.loggerPorts && !port.windowPorts.isEmpty())
        head = comList(port.windowPorts) + QStringLiteral(" (window and logger)");
    else if (port.windowPorts.isEmpty() && port.loggerPorts.isEmpty())
        head = QStringLiteral("no COMn");
    else if (port.loggerPorts.isEmpty())
        head = comList(port.windowPorts) +
               QStringLiteral(" (window; the logger reaches it by its path only)");
    else
        head = comList(port.windowPorts) + QStringLiteral(" (window), ") +
               comList(port.loggerPorts) + QStringLiteral(" (logger)");
    QString device = port.port.systemLocation;
    if (!port.port.description.isEmpty())
        device += QStringLiteral(" — ") + port.port.description;
    QStringList lines{head + QStringLiteral(": ") + device};
    for (const QString &link : port.byId)
        lines << QStringLiteral("    by-id:   ") + link;
    for (const QString &link : port.byPath)
        lines << QStringLiteral("    by-path: ") + link;
    if (port.port.vendorId != 0 || port.port.productId != 0 || !port.port.serialNumber.isEmpty()) {
        QString usb = QStringLiteral("    USB:     vendor %1, product %2")
                          .arg(port.port.vendorId, 4, 16, QLatin1Char('0'))
                          .arg(port.port.productId, 4, 16, QLatin1Char('0'));
        usb += port.port.serialNumber.isEmpty()
                   ? QStringLiteral(", no serial number")
                   : QStringLiteral(", serial number ") + port.port.serialNumber;
        lines << usb;
    }
    if (!openProblem.isEmpty())
        lines << QStringLiteral("    cannot be opened: ") + openProblem;
    return lines;
}
