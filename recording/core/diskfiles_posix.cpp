/*
 * Carries out the file steps with POSIX and Linux calls on plain descriptors. No state is kept
 * here except errno: a failed call leaves its reason there, and the lastError functions read it,
 * so they must be asked before another call changes it. Data syncs, locks, reads and writes start
 * again when a signal interrupts them.
 */
#include "recording/core/diskfiles.h"

#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace
{
FileIdentity fromStat(const struct stat &st)
{
    // The values must stand in the order of FileIdentity's fields, as they are filled in by
    // position.
    return {quint64(st.st_dev),   quint64(st.st_ino),  qint64(st.st_size),
            quint64(st.st_nlink), S_ISREG(st.st_mode), S_ISDIR(st.st_mode)};
}

// Errors taken to mean that the file system lacks the operation, so that the next way is tried.
// EPERM is among them because link() gives it where hard links do not exist.
bool notOffered(int e)
{
    return e == EINVAL || e == ENOSYS || e == ENOTSUP || e == EOPNOTSUPP || e == EPERM;
}
} // namespace

RenameResult renameNoReplace(const QString &from, const QString &to, QString *error)
{
    const QByteArray f = QFile::encodeName(from), t = QFile::encodeName(to);
    // The kernel checks the name and renames in one step, so no other program can take the name in
    // between.
    if (::renameat2(AT_FDCWD, f.constData(), AT_FDCWD, t.constData(), RENAME_NOREPLACE) == 0)
        return RenameResult::Renamed;
    if (errno == EEXIST)
        return RenameResult::Taken;
    if (!notOffered(errno)) {
        *error = lastSystemError();
        return RenameResult::Failed;
    }
    // A file system without that flag: a hard link never replaces either.
    if (::link(f.constData(), t.constData()) == 0) {
        ::unlink(f.constData());
        return RenameResult::Renamed;
    }
    if (errno == EEXIST)
        return RenameResult::Taken;
    if (!notOffered(errno)) {
        *error = lastSystemError();
        return RenameResult::Failed;
    }
    // Nor links (FAT): the name is claimed first, then the file moved onto
    // the claim.
    const int fd = ::open(t.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // O_EXCL creates the name or fails, so a name already there is reported as taken before the
    // rename below could replace it.
    if (fd < 0) {
        if (errno == EEXIST)
            return RenameResult::Taken;
        *error = lastSystemError();
        return RenameResult::Failed;
    }
    ::close(fd);
    // When this fails, the error text is fetched before the claim is unlinked, since unlink may
    // change errno. Removing the claim keeps an empty file from staying under the new name.
    if (::rename(f.constData(), t.constData()) == 0)
        return RenameResult::Renamed;
    *error = lastSystemError();
    ::unlink(t.constData());
    return RenameResult::Failed;
}

bool renameReplacing(const QString &from, const QString &to, QString *error)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    *error = lastSystemError();
    return false;
}

qint64 freeBytes(const QString &folder)
{
    struct statvfs fs {
    };
    if (::statvfs(QFile::encodeName(folder).constData(), &fs) != 0)
        return -1;
    // Blocks open to ordinary users, counted in fragments: 1000 of 4096 bytes give 4096000.
    return qint64(fs.f_bavail) * qint64(fs.f_frsize);
}

bool syncFolder(const QString &folder)
{
    // A folder's entries are synced through a descriptor of the folder itself; syncing a file need
    // not make its name durable.
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool syncData(int fd)
{
    int r;
    do
        r = ::fdatasync(fd);
    while (r != 0 && errno == EINTR);
    return r == 0;
}

bool syncAll(int fd)
{
    int r;
    do
        r = ::fsync(fd);
    while (r != 0 && errno == EINTR);
    return r == 0;
}

LockResult lockFile(int fd, bool wait)
{
    int r;
    // The lock belongs to the open file, so the system drops it when the last descriptor goes,
    // also after a crash.
    do
        r = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    while (r != 0 && errno == EINTR);
    if (r == 0)
        return LockResult::Locked;
    return errno == EWOULDBLOCK ? LockResult::Busy : LockResult::Failed;
}

LockResult lockShared(int fd)
{
    int r;
    // Locked means that the caller now holds a shared lock itself, which keeps lockFile() on
    // another open of the file from succeeding until fd is closed.
    do
        r = ::flock(fd, LOCK_SH | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r == 0)
        return LockResult::Locked;
    return errno == EWOULDBLOCK ? LockResult::Busy : LockResult::Failed;
}

int openFile(const QString &path, unsigned flags, int permissions)
{
    // O_NOFOLLOW refuses a link as the last part of the path. O_NONBLOCK keeps the open from
    // waiting for a FIFO's other end, but a FIFO may still be opened, so the caller has to check
    // identityOf(fd).regular.
    int how = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    how |= (flags & OpenReadWrite) ? O_RDWR : (flags & OpenWrite) ? O_WRONLY : O_RDONLY;
    if (flags & OpenCreate)
        how |= O_CREAT | O_EXCL;
    if (flags & OpenAlways)
        how |= O_CREAT | O_NOCTTY;
    // writeAll() does not seek; it is this flag that sends its bytes to the end of the file.
    if (flags & OpenAppend)
        how |= O_APPEND;
    return ::open(QFile::encodeName(path).constData(), how, permissions);
}

void closeFile(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

bool writeAll(int fd, const char *bytes, qint64 size)
{
    while (size > 0) {
        // A write may take only part: if 6000 of 10000 bytes go, the loop continues with the other
        // 4000. After a failure the part already written stays in the file.
        const ssize_t n = ::write(fd, bytes, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= n;
    }
    return true;
}

qint64 readAt(int fd, char *into, qint64 size, qint64 at)
{
    for (;;) {
        // pread leaves the descriptor's position alone. It may give fewer bytes than asked for,
        // and gives 0 at the end of the file.
        const ssize_t n = ::pread(fd, into, size_t(size), off_t(at));
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

bool truncateFile(int fd, qint64 size)
{
    return ::ftruncate(fd, off_t(size)) == 0;
}

bool removeName(const QString &path)
{
    return ::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT;
}

FileIdentity identityOf(int fd)
{
    struct stat st {
    };
    // On failure the default identity has size -1, so valid() is false and sameFile() matches
    // nothing.
    return ::fstat(fd, &st) == 0 ? fromStat(st) : FileIdentity{};
}

FileIdentity identityOf(const QString &path)
{
    struct stat st {
    };
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? fromStat(st) : FileIdentity{};
}

QString fileKindOf(const QString &path)
{
    struct stat st {
    };
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || S_ISREG(st.st_mode))
        return {};
    if (S_ISDIR(st.st_mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(st.st_mode))
        return QStringLiteral("a FIFO");
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("a symbolic link");
    if (S_ISCHR(st.st_mode))
        return QStringLiteral("a character device");
    if (S_ISBLK(st.st_mode))
        return QStringLiteral("a block device");
    if (S_ISSOCK(st.st_mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a file");
}

QString lastSystemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool lastErrorIsTaken()
{
    return errno == EEXIST;
}

bool lastErrorIsMissing()
{
    return errno == ENOENT;
}

bool lastErrorIsFolders()
{
    // An I/O error counts as the folder's too; a code not listed, such as EBADF, does not.
    switch (errno) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case ENAMETOOLONG:
    case EROFS:
    case EACCES:
    case EPERM:
    case ENOENT:
    case ENOTDIR:
    case EIO:
        return true;
    default:
        return false;
    }
}
