#include "recording/journalfile.h"
#include "recording/diskfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <condition_variable>
#include <mutex>

std::unique_ptr<JournalFile> JournalFile::create(const QString &folder, const QString &stamp,
                                                 QString *error, const QByteArray &contents)
{
    for (int n = 1; n < 1000; ++n) {
        const QString path = QDir(folder).filePath(journalFileName(stamp, n));
        const int fd = openFile(path, OpenReadWrite | OpenCreate | OpenAppend);
        if (fd < 0 && lastErrorIsTaken())
            continue;
        if (fd < 0) {
            *error = lastSystemError();
            return nullptr;
        }
        // Locked before anything is in it. A start sweeping empty journals
        // left behind may have locked and removed this one between the open
        // and the lock: then the name is not ours any more.
        std::unique_ptr<JournalFile> j(new JournalFile(fd, path, 0));
        j->m_stamp = stamp;
        const QByteArray header = contents.isEmpty() ? journalHeader(stamp) : contents;
        const bool locked = lockFile(fd, true) == LockResult::Locked;
        if (locked && !j->stillNamed()) {
            j->m_fd = -1;
            closeFile(fd);
            continue;
        }
        if (!locked || !writeAll(fd, header) || !syncData(fd)) {
            *error = lastSystemError();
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
        closeFile(m_fd);
}

bool JournalFile::append(const ReadingRow &row)
{
    return writeLine(journalLine(row));
}

bool JournalFile::writeLine(const QByteArray &line)
{
    if (m_failed || m_fd < 0)
        return false;
    if (writeAll(m_fd, line)) {
        m_size += line.size();
        m_unsynced = true;
        return true;
    }
    failWith();
    if (truncateFile(m_fd, m_size))
        syncData(m_fd);
    return false;
}

void JournalFile::failWith()
{
    m_failed = true;
    m_error = lastSystemError();
    m_folderFault = lastErrorIsFolders();
}

bool JournalFile::sync()
{
    if (!m_unsynced)
        return !m_failed;
    m_unsynced = false;
    // fdatasync, not fsync: the size is part of the data, the times are not
    // needed.
    if (m_fd >= 0 && !m_failed && syncData(m_fd))
        return true;
    if (!m_failed)
        failWith();
    return false;
}

QByteArray JournalFile::contents() const
{
    QByteArray out(m_size, Qt::Uninitialized);
    qint64 done = 0;
    while (m_fd >= 0 && done < m_size) {
        const qint64 n = readAt(m_fd, out.data() + done, m_size - done, done);
        if (n <= 0)
            break;
        done += n;
    }
    out.truncate(done);
    return out;
}

bool JournalFile::stillNamed() const
{
    if (m_fd < 0)
        return false;
    // The file's own identity never changes: only the name is looked up,
    // once a flush.
    if (!m_held.valid())
        m_held = identityOf(m_fd);
    return m_held.sameFile(identityOf(m_path));
}

bool JournalFile::markCommit(const JournalCommit &commit)
{
    return writeLine(journalCommitLine(commit)) && sync();
}

bool JournalFile::retire()
{
    if (m_fd < 0)
        return false;
    // Flushed in case the removal fails: the rows stay whole until the end.
    sync();
    if (removeName(m_path)) {
        closeFile(m_fd);
        m_fd = -1;
        return true;
    }
    // A read-only folder still lets an open file be written.
    m_failed = false;
    if (writeLine(journalDoneLine()))
        sync();
    closeFile(m_fd);
    m_fd = -1;
    return false;
}

bool JournalFile::remove()
{
    if (m_fd < 0)
        return false;
    // Removed while still locked, so nobody claims it in between.
    const bool ok = removeName(m_path);
    closeFile(m_fd);
    m_fd = -1;
    return ok;
}

void JournalFile::abandon()
{
    if (m_fd < 0)
        return;
    if (identityOf(m_fd).links > 0) {
        m_failed = false;
        if (writeLine(journalDoneLine()))
            sync();
    }
    closeFile(m_fd);
    m_fd = -1;
}

JournalClaim::JournalClaim(const QString &path) : m_path(path)
{
    m_fd = openFile(path, OpenRead);
    if (m_fd < 0) {
        m_state = lastErrorIsMissing() ? State::Gone : State::Failed;
        m_error = lastSystemError();
        return;
    }
    switch (lockFile(m_fd, false)) {
    case LockResult::Locked:
        break;
    case LockResult::Busy:
        m_state = State::InUse;
        return;
    case LockResult::Failed:
        m_error = lastSystemError();
        return;
    }
    // The owner may have removed it, and another file taken the name, between
    // our open and our lock.
    const FileIdentity held = identityOf(m_fd);
    if (!held.valid() || !held.regular) {
        m_error = QStringLiteral("not a regular file");
        return;
    }
    if (!held.sameFile(identityOf(path))) {
        m_state = State::Gone;
        return;
    }
    // A journal is created locked and gets its header before it is released:
    // one that is empty under our lock was left by a start killed before its
    // header (its creator, were it still about, finds the name gone once it
    // has the lock, and makes another).
    if (held.size == 0) {
        m_state = State::Empty;
        return;
    }
    m_claimedSize = held.size;
    m_state = State::Claimed;
}

bool JournalClaim::read(JournalReader &reader)
{
    if (m_state != State::Claimed)
        return false;
    // Read in pieces: the file may be far larger than memory.
    QByteArray buffer(qsizetype(64) * 1024, Qt::Uninitialized);
    for (qint64 at = 0;;) {
        const qint64 n = readAt(m_fd, buffer.data(), buffer.size(), at);
        if (n < 0) {
            m_error = lastSystemError();
            return false;
        }
        if (n == 0 || !reader.feed(QByteArrayView(buffer.constData(), n)))
            return true;
        at += n;
    }
}

JournalClaim::~JournalClaim()
{
    closeFile(m_fd);
}

bool JournalClaim::remove()
{
    return (m_state == State::Claimed || m_state == State::Empty) && removeName(m_path);
}

bool JournalClaim::appendLine(const QByteArray &line)
{
    if (m_state != State::Claimed)
        return false;
    // A second descriptor for writing; it must be the very file claimed.
    const int fd = openFile(m_path, OpenWrite | OpenAppend);
    if (fd < 0)
        return false;
    const bool ok = identityOf(fd).sameFile(identityOf(m_fd)) && writeAll(fd, line) && syncData(fd);
    closeFile(fd);
    return ok;
}

bool JournalClaim::restoreSize()
{
    if (m_state != State::Claimed)
        return false;
    const int fd = openFile(m_path, OpenWrite);
    if (fd < 0)
        return false;
    const bool ok = identityOf(fd).sameFile(identityOf(m_fd)) && truncateFile(fd, m_claimedSize) &&
                    syncData(fd);
    closeFile(fd);
    return ok;
}

bool JournalClaim::renameTo(const QString &to)
{
    QString error;
    return m_state == State::Claimed &&
           renameNoReplace(m_path, to, &error) == RenameResult::Renamed;
}

struct JournalHandover::State {
    std::mutex lock;
    std::condition_variable givenNow;
    bool given = false;
    std::shared_ptr<JournalFile> journal;
};

JournalHandover JournalHandover::given(std::shared_ptr<JournalFile> journal)
{
    JournalHandover h = promised();
    h.give(std::move(journal));
    return h;
}

JournalHandover JournalHandover::promised()
{
    JournalHandover h;
    h.m_state = std::make_shared<State>();
    return h;
}

void JournalHandover::give(std::shared_ptr<JournalFile> journal) const
{
    if (!m_state)
        return;
    const std::lock_guard locked(m_state->lock);
    m_state->journal = std::move(journal);
    m_state->given = true;
    m_state->givenNow.notify_all();
}

std::shared_ptr<JournalFile> JournalHandover::take() const
{
    if (!m_state)
        return nullptr;
    std::unique_lock locked(m_state->lock);
    m_state->givenNow.wait(locked, [this] { return m_state->given; });
    return m_state->journal;
}
