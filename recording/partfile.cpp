/*
 * Creates uniquely named part files that stay locked through an open descriptor, and clears away
 * those whose lock has gone. Creation and sweeping may run in different processes, so they
 * coordinate through flock and the file's identity: the creator opens, locks and then checks that
 * the name still leads to its file, while the sweep locks without waiting, makes the same check
 * and unlinks before letting go. Scratch folders carry no lock of their own and are judged by the
 * part file beside them.
 */
#include "recording/partfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const QLatin1String Suffix(".part");
constexpr qsizetype HexDigits = 8;

// A signal can interrupt flock, so EINTR alone is retried; with LOCK_NB, a lock held elsewhere
// comes back as a failure at once.
int lock(int fd, int how)
{
    int r;
    do
        r = ::flock(fd, how);
    while (r != 0 && errno == EINTR);
    return r;
}

// Whether the name still leads to the file open at fd.
bool stillNamed(int fd, const QByteArray &name)
{
    // Inode numbers are unique only within one device, so both are compared. lstat keeps a
    // symbolic link put at the name from passing as the file.
    struct stat held {
    }, named{};
    return ::fstat(fd, &held) == 0 && ::lstat(name.constData(), &named) == 0 &&
           held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}
} // namespace

QString partFileName(const QString &base, quint32 random)
{
    // Zero padding keeps the width fixed for isPartFileName(): base "book" and random 42 give
    // ".book.0000002a.part".
    return QStringLiteral(".%1.%2").arg(base).arg(random, HexDigits, 16, QChar(u'0')) + Suffix;
}

bool isPartFileName(const QString &name)
{
    // 1 + 8 + 5 = 14, so the shortest name accepted has 16 characters, such as ".a.0000002a.part",
    // where dot is 2.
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
    // Closing releases the lock but leaves the file on the disk.
    if (m_fd >= 0)
        ::close(m_fd);
}

HeldPartFile::Result HeldPartFile::create(const QString &path, QString *error)
{
    const QByteArray name = QFile::encodeName(path);
    // 0666 less the umask, the permissions a workbook usually gets.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST)
            return Result::Taken;
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return Result::Failed;
    }
    // A start-up sweeping stray part files may have locked and removed it
    // between the open and the lock; then it is not ours to write.
    if (lock(fd, LOCK_EX) != 0 || !stillNamed(fd, name)) {
        ::close(fd);
        return Result::Taken;
    }
    // Only a successful create lets go of a file held earlier; Taken and Failed leave it held.
    if (m_fd >= 0)
        ::close(m_fd);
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
bool partHeld(const QByteArray &name)
{
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {
    };
    // The creator's exclusive lock makes this shared one fail. A part file that is missing or
    // can't be opened counts as not held.
    const bool held =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lock(fd, LOCK_SH | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

void removeStrayScratchFolders(const QDir &dir, QStringList &removed)
{
    const QStringList names = dir.entryList({QStringLiteral(".*.part.d")},
                                            QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &entry : names) {
        const QString part = entry.chopped(2);
        const QString path = dir.filePath(entry);
        struct stat st {
        };
        if (!isPartFileName(part) || ::lstat(QFile::encodeName(path).constData(), &st) != 0 ||
            !S_ISDIR(st.st_mode) || partHeld(QFile::encodeName(dir.filePath(part))))
            continue;
        removeScratchFolder(path);
        // rmdir fails on a folder that still has something in it, such as a subfolder, so only one
        // that is really gone is reported.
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
        const QByteArray name = QFile::encodeName(dir.filePath(entry));
        // Not following a link, and not waiting on a FIFO.
        const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st {
        };
        // Removed while locked, so that its creator sees it gone.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && lock(fd, LOCK_EX | LOCK_NB) == 0 &&
            stillNamed(fd, name) && ::unlink(name.constData()) == 0)
            removed << entry;
        ::close(fd);
    }
    removeStrayScratchFolders(dir, removed);
    return removed;
}
