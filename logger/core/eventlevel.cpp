/*
 * Decides whether a stream leads into the systemd journal and, if so, builds the priority prefix
 * for a line written to it.
 */
#include "logger/core/eventlevel.h"

#include <QList>
#include <cstdlib>
#include <sys/stat.h>

QByteArray journalPrefix(FILE *file, EventLevel level)
{
    // Set by systemd for the stream it reads, as "device:inode".
    const char *stream = std::getenv("JOURNAL_STREAM");
    if (!stream || !file)
        return {};
    const QList<QByteArray> parts = QByteArray(stream).split(':');
    struct stat st {
    };
    if (parts.size() != 2 || fstat(fileno(file), &st) != 0)
        return {};
    bool devOk = false, inoOk = false;
    const qulonglong dev = parts[0].toULongLong(&devOk);
    const qulonglong ino = parts[1].toULongLong(&inoOk);
    // Once the stream is redirected, its device or inode differs from the inherited variable, so
    // the prefix is left out.
    if (!devOk || !inoOk || dev != qulonglong(st.st_dev) || ino != qulonglong(st.st_ino))
        return {};
    return '<' + QByteArray::number(int(level)) + '>';
}
