#pragma once

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QString>
#include <stdexcept>

// The user's ports folder of COMn links (tests point XDG_CONFIG_HOME at a
// scratch folder first).
class PortsFolder
{
public:
    static QString path()
    {
        return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
               QStringLiteral("/quorvel/ports");
    }
    static QString entry(int port) { return path() + QStringLiteral("/COM%1").arg(port); }

    // COMn → target, replacing what was there.
    static void link(int port, const QString &target)
    {
        QDir().mkpath(path());
        QFile::remove(entry(port));
        if (!QFile::link(target, entry(port)))
            throw std::runtime_error("cannot create port link");
    }
    static void remove(int port) { QFile::remove(entry(port)); }
    static void clear() { QDir(path()).removeRecursively(); }
};
