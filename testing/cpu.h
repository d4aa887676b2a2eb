#pragma once

// What a process uses: CPU time and memory.
#include <QFile>
#include <QString>
#include <sys/resource.h>

// Seconds of CPU (user + system) this process has used.
inline double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// One memory figure of /proc/<pid>/status ("VmRSS", "VmHWM", ...) in kB; -1
// when it cannot be read. pid 0: this process.
inline qint64 memoryStatusKb(const char *field, qint64 pid = 0)
{
    QFile status(pid ? QStringLiteral("/proc/%1/status").arg(pid)
                     : QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Resident memory of this process, in kB; -1 when it cannot be read.
inline qint64 residentKb()
{
    return memoryStatusKb("VmRSS");
}
