#include "recording/core/partfile.h"
#include "recording/core/diskfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace
{
const QLatin1String Suffix(".part");
constexpr qsizetype HexDigits = 8;

// Whether the name still leads to the file open at fd.
bool stillNamed(int fd, const QString &name)
{
    return identityOf(fd).sameFile(identityOf(name));
}
} // namespace

QString partFileName(const QString &base, quint32 random)
{
    return QStringLiteral(".%1.%2").arg(base).arg(random, HexDigits, 16, QChar(u'0')) + Suffix;
}

bool isPartFileName(const QString &name)
{
    const qsizetype tail = 1 + HexDigits + Suffix.size(); // ".xxxxxxxx.part"
    if (name.size() < 1 + 1 + tail || !name.startsWith(u'.') || !name.endsWith(Suffix))
        return false;
    const qsizetype dot = name.size() - tail;
    if (name[dot] != u'.')
        return false;
    for (qsizetype i = dot + 1; i < dot + 1 + HexDigits; ++i) {
        const char16_t c = name[i].unicode();
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

HeldPartFile::~HeldPartFile()
{
    closeFile(m_fd);
}

HeldPartFile::Result HeldPartFile::create(const QString &path, QString *error)
{
    const int fd = openFile(path, OpenWrite | OpenCreate);
    if (fd < 0) {
        if (lastErrorIsTaken())
            return Result::Taken;
        *error = lastSystemError();
        return Result::Failed;
    }
    // A start-up sweeping stray part files may have locked and removed it
    // between the open and the lock; then it is not ours to write.
    if (lockFile(fd, true) != LockResult::Locked || !stillNamed(fd, path)) {
        closeFile(fd);
        return Result::Taken;
    }
    closeFile(m_fd);
    m_fd = fd;
    return Result::Held;
}

QString partScratchFolder(const QString &partPath)
{
    return partPath + QStringLiteral(".d");
}

void removeScratchFolder(const QString &folder)
{
    QDir dir(folder);
    for (const QString &f : dir.entryList(QDir::Files | QDir::Hidden | QDir::System))
        dir.remove(f);
    QDir().rmdir(folder);
}

namespace
{
// Held by a running save: its part file is there and locked.
bool partHeld(const QString &name)
{
    const int fd = openFile(name, OpenRead);
    if (fd < 0)
        return false;
    const bool held = identityOf(fd).regular && lockShared(fd) != LockResult::Locked;
    closeFile(fd);
    return held;
}

void removeStrayScratchFolders(const QDir &dir, QStringList &removed)
{
    const QStringList names = dir.entryList({QStringLiteral(".*.part.d")},
                                            QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &entry : names) {
        const QString part = entry.chopped(2);
        const QString path = dir.filePath(entry);
        if (!isPartFileName(part) || !identityOf(path).folder || partHeld(dir.filePath(part)))
            continue;
        removeScratchFolder(path);
        if (!QFileInfo::exists(path))
            removed << entry;
    }
}
} // namespace

QStringList removeStrayPartFiles(const QString &folder)
{
    QStringList removed;
    const QDir dir(folder);
    const QStringList names = dir.entryList({QStringLiteral(".*.part")},
                                            QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString &entry : names) {
        if (!isPartFileName(entry))
            continue;
        const QString name = dir.filePath(entry);
        // Not following a link, and not waiting on a FIFO.
        const int fd = openFile(name, OpenRead);
        if (fd < 0)
            continue;
        // Removed while locked, so that its creator sees it gone.
        if (identityOf(fd).regular && lockFile(fd, false) == LockResult::Locked &&
            stillNamed(fd, name) && removeName(name))
            removed << entry;
        closeFile(fd);
    }
    removeStrayScratchFolders(dir, removed);
    return removed;
}
