#include "serial/portmap.h"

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

struct SortKey {
    int kind;
    QString stem;
    qint64 number;
    QString name;

    // The name comes last to settle ties such as ttyS1 and ttyS01, equal in stem and number. The
    // tuple refers to the members, so it must not outlive its key.
    auto tie() const { return std::tie(kind, stem, number, name); }
};

SortKey sortKey(const QString &name)
{
    // Splits off the trailing digits so that they compare as a number: ttyUSB10 becomes ttyUSB and
    // 10 and sorts after ttyUSB2, which plain text order would put behind it.
    qsizetype digitsAt = name.size();
    while (digitsAt > 0 && name.at(digitsAt - 1).isDigit())
        --digitsAt;
    const QString stem = name.left(digitsAt);
    bool ok = false;
    qint64 number = name.mid(digitsAt).toLongLong(&ok);
    // A name without trailing digits, or with more than fit the type, sorts before the numbered
    // ones of its stem.
    if (!ok)
        number = -1;
    int kind = 2;
    if (stem == QLatin1String("ttyUSB"))
        kind = 0;
    else if (stem == QLatin1String("ttyACM"))
        kind = 1;
    return {kind, stem, number, name};
}

} // namespace

QList<DetectedPort> orderedPorts(QList<DetectedPort> ports)
{
    std::stable_sort(ports.begin(), ports.end(), [](const DetectedPort &a, const DetectedPort &b) {
        return sortKey(a.name).tie() < sortKey(b.name).tie();
    });
    return ports;
}

std::optional<PortDevice> resolvePort(int port, const QString &folder,
                                      const QList<DetectedPort> &detected)
{
    if (port < 1)
        return std::nullopt;
#ifdef Q_OS_WIN
    Q_UNUSED(folder);
    const QString name = QStringLiteral("COM%1").arg(port);
    for (const DetectedPort &p : detected) {
        if (p.name == name)
            return PortDevice{name, p.description};
    }
    return PortDevice{name, QString()};
#else
    const QFileInfo entry(QDir(folder).filePath(QStringLiteral("COM%1").arg(port)));
    if (entry.exists() || entry.isSymLink()) {
        // The real device, so that every program sees the same lock name
        // whichever way it reached the device.
        const QString device = entry.canonicalFilePath();
        if (device.isEmpty())
            return std::nullopt;
        for (const DetectedPort &p : detected) {
            if (QFileInfo(p.systemLocation).canonicalFilePath() == device &&
                !p.description.isEmpty())
                return PortDevice{device, p.description};
        }
        return PortDevice{device, QDir::toNativeSeparators(entry.filePath())};
    }
    const QList<DetectedPort> ordered = orderedPorts(detected);
    if (port > ordered.size())
        return std::nullopt;
    const DetectedPort &p = ordered.at(port - 1);
    return PortDevice{p.systemLocation, p.description};
#endif
}

QString portDescription(const PortDevice &device)
{
    if (device.description.isEmpty())
        return device.path;
    return device.path + QStringLiteral(" — ") + device.description;
}
