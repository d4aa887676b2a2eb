#include "journalfile.h"
#include "diskfiles.h"
#include "journal.h"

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
QString lastError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

int lock(int fd, int how)
{
    int r;
    do
        r = ::flock(fd, how);
    while (r != 0 && errno == EINTR);
    return r;
}
} // namespace

std::unique_ptr<JournalFile> JournalFile::create(const QString &folder, const QString &stamp,
                                                 QString *error)
{
    for (int n = 1; n < 1000; ++n) {
        const QString path = QDir(folder).filePath(journalFileName(stamp, n));
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            *error = lastError();
            return nullptr;
        }
        // Locked before anything is in it; an instance looking for journals
        // left behind skips one that is empty.
        std::unique_ptr<JournalFile> j(new JournalFile(fd, path, 0));
        const QByteArray header = journalHeader(stamp);
        if (lock(fd, LOCK_EX) != 0 || !writeAll(fd, header) || ::fdatasync(fd) != 0) {
            *error = lastError();
            j->remove();
            return nullptr;
        }
        j->m_size = header.size();
        // Without this a power cut could lose the file's name with its rows.
        syncFolder(folder);
        return j;
    }
    *error = QStringLiteral("no free journal name");
    return nullptr;
}

JournalFile::JournalFile(int fd, QString path, qint64 size)
    : m_fd(fd), m_path(std::move(path)), m_size(size)
{
}

JournalFile::~JournalFile()
{
    sync();
    if (m_fd >= 0)
        ::close(m_fd);
}

bool JournalFile::append(const ReadingRow &row)
{
    if (m_failed || m_fd < 0)
        return false;
    const QByteArray line = journalLine(row);
    if (writeAll(m_fd, line)) {
        m_size += line.size();
        m_unsynced = true;
        return true;
    }
    m_failed = true;
    if (::ftruncate(m_fd, m_size) == 0)
        ::fdatasync(m_fd);
    return false;
}

bool JournalFile::sync()
{
    if (!m_unsynced)
        return !m_failed;
    m_unsynced = false;
    // fdatasync, not fsync: the size is part of the data, the times are not
    // needed.
    if (m_fd >= 0 && !m_failed && ::fdatasync(m_fd) == 0)
        return true;
    m_failed = true;
    return false;
}

bool JournalFile::remove()
{
    if (m_fd < 0)
        return false;
    // Removed while still locked, so nobody claims it in between.
    const bool ok = ::unlink(QFile::encodeName(m_path).constData()) == 0 || errno == ENOENT;
    ::close(m_fd);
    m_fd = -1;
    return ok;
}

JournalClaim::JournalClaim(const QString &path) : m_path(path)
{
    const QByteArray name = QFile::encodeName(path);
    m_fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (m_fd < 0) {
        m_state = errno == ENOENT ? State::Gone : State::Failed;
        m_error = lastError();
        return;
    }
    if (lock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        m_state = errno == EWOULDBLOCK ? State::InUse : State::Failed;
        m_error = lastError();
        return;
    }
    // The owner may have removed it, and another file taken the name, between
    // our open and our lock.
    struct stat held {
    }, named{};
    if (::fstat(m_fd, &held) != 0 || !S_ISREG(held.st_mode)) {
        m_error = QStringLiteral("not a regular file");
        return;
    }
    if (::stat(name.constData(), &named) != 0 || named.st_ino != held.st_ino ||
        named.st_dev != held.st_dev) {
        m_state = State::Gone;
        return;
    }
    // A journal is created locked and gets its header before it is released:
    // an empty one is still being created, or holds nothing.
    if (held.st_size == 0) {
        m_state = State::InUse;
        return;
    }
    m_state = State::Claimed;
}

bool JournalClaim::read(JournalReader &reader)
{
    if (m_state != State::Claimed)
        return false;
    // Read in pieces: the file may be far larger than memory.
    QByteArray buffer(qsizetype(64) * 1024, Qt::Uninitialized);
    for (qint64 at = 0;;) {
        const ssize_t n = ::pread(m_fd, buffer.data(), size_t(buffer.size()), off_t(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            m_error = lastError();
            return false;
        }
        if (n == 0 || !reader.feed(QByteArrayView(buffer.constData(), n)))
            return true;
        at += n;
    }
}

JournalClaim::~JournalClaim()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool JournalClaim::remove()
{
    return m_state == State::Claimed &&
           (::unlink(QFile::encodeName(m_path).constData()) == 0 || errno == ENOENT);
}

bool JournalClaim::renameTo(const QString &to)
{
    QString error;
    return m_state == State::Claimed &&
           renameNoReplace(m_path, to, &error) == RenameResult::Renamed;
}
