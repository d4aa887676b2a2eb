#pragma once

// Recording folders that fail in the ways real ones do: full, read-only, too
// deep for a file name.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

// A small tmpfs of its own; mounting needs root.
class Tmpfs
{
public:
    Tmpfs(const QString &at, int kib) : m_at(QFile::encodeName(at))
    {
        QDir().mkpath(at);
        const QByteArray size = "size=" + QByteArray::number(kib) + "k";
        m_ok = ::mount("tmpfs", m_at.constData(), "tmpfs", 0, size.constData()) == 0;
    }
    ~Tmpfs()
    {
        if (m_ok)
            ::umount2(m_at.constData(), MNT_DETACH);
    }
    Tmpfs(const Tmpfs &) = delete;
    Tmpfs &operator=(const Tmpfs &) = delete;
    bool ok() const { return m_ok; }

private:
    QByteArray m_at;
    bool m_ok = false;
};

// Fills the file system of folder until `leave` bytes are left.
inline bool fillUp(const QString &folder, qint64 leave)
{
    const int fd = ::open(QFile::encodeName(folder + "/filler").constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const QByteArray block(4096, 'x');
    qint64 size = 0;
    for (ssize_t n; (n = ::write(fd, block.constData(), size_t(block.size()))) > 0;)
        size += n;
    const qint64 keep = size / 4096 * 4096 - leave;
    const bool ok = keep >= 0 && ::ftruncate(fd, keep) == 0;
    ::close(fd);
    return ok;
}

// Nothing can be created in the folder or removed from it, not even by root
// (the immutable attribute); files already open in it can still be written.
class ReadOnlyFolder
{
public:
    explicit ReadOnlyFolder(const QString &folder) : m_path(QFile::encodeName(folder))
    {
        m_ok = set(true);
    }
    ~ReadOnlyFolder()
    {
        if (m_ok)
            set(false);
    }
    ReadOnlyFolder(const ReadOnlyFolder &) = delete;
    ReadOnlyFolder &operator=(const ReadOnlyFolder &) = delete;
    bool ok() const { return m_ok; }

private:
    bool set(bool on)
    {
        if (::geteuid() != 0)
            return ::chmod(m_path.constData(), on ? 0555 : 0755) == 0;
        const int fd = ::open(m_path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (fd >= 0)
            ::close(fd);
        return ok;
    }
    QByteArray m_path;
    bool m_ok = false;
};

// A folder below base whose path is 4066 bytes long: a short name (21
// bytes) still fits below it, a journal's name does not.
inline QString deepFolder(const QString &base)
{
    QString p = base;
    while (p.toUtf8().size() < 4066 - 101)
        p += '/' + QString(100, u'd');
    p += '/' + QString(4066 - int(p.toUtf8().size()) - 1, u'e');
    return QDir().mkpath(p) ? p : QString();
}
