#pragma once

#include "serial/core/portmap.h"

#include <QtGlobal>
#include <optional>

// The serial line the programs open, and the ports as the system has them.
// Windows gets a line on its own calls: Qt Serial Port's back end there
// waits for comm events on a completion port, which Wine never reports as
// ended, so it could not be run against a module under Wine. Elsewhere the
// line is Qt Serial Port's.
#ifdef Q_OS_WIN
#include "serial/line/win32serialline.h"
using SystemSerialLine = Win32SerialLine;
#else
#include "serial/line/qtserialline.h"
using SystemSerialLine = QtSerialLine;
#endif

// The ports the system reports, unordered.
QList<DetectedPort> detectedPorts();
// The ports folder, /dev/serial/by-id and the detected ports as they are now.
PortScan scanPorts();
// Port n as the ports folder and the system's ports name it now.
std::optional<PortDevice> resolvePort(int port, PortCounting counting = PortCounting::EveryPort);
// Why `device` cannot be opened right now, in a few words ("it is in use by
// another program"); empty when it opens. It is closed again at once.
QString openProblem(const QString &device);
// Whether this user may read and write the device: 0 or an errno value.
int deviceAccess(const QString &devicePath);
