#include "recording/core/journalfile.h"
#include "recording/core/diskfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <condition_variable>
#include <mutex>

namespace
{
// A journal is written by one recording and read back whole by recovery:
// its lines are its records, each checked by its own CRC.
AppendLogOptions journalOptions()
{
    AppendLogOptions o;
    o.create = AppendLogOptions::Create::New;
    o.waitForLock = true;
    o.framing = {'\n', JournalBounds{}.lineBytes + 1};
    return o;
}
} // namespace

std::unique_ptr<JournalFile> JournalFile::create(const QString &folder, const QString &stamp,
                                                 QString *error, const QByteArray &contents)
{
    for (int n = 1; n < 1000; ++n) {
        const QString path = QDir(folder).filePath(journalFileName(stamp, n));
        std::unique_ptr<JournalFile> j(new JournalFile);
        j->m_stamp = stamp;
        // Locked before anything is in it. A start sweeping empty journals
        // left behind may have locked and removed this one between the open
        // and the lock: then the name is not ours any more.
        switch (j->m_log.open(path, journalOptions(), error)) {
        case AppendLog::Opened::Ok:
            break;
        case AppendLog::Opened::Taken:
        case AppendLog::Opened::Replaced:
        case AppendLog::Opened::NotRegular:
            continue;
        default:
            return nullptr;
        }
        const QByteArray header = contents.isEmpty() ? journalHeader(stamp) : contents;
        if (!j->m_log.append(header) || !j->m_log.sync()) {
            *error = j->m_log.error();
            j->remove();
            return nullptr;
        }
        // Without this a power cut could lose the file's name with its rows.
        syncFolder(folder);
        return j;
    }
    *error = QStringLiteral("no free journal name");
    return nullptr;
}

JournalFile::~JournalFile()
{
    sync();
    m_log.release();
}

bool JournalFile::append(const ReadingRow &row)
{
    return writeLine(journalLine(row));
}

bool JournalFile::appendLines(const QByteArray &lines)
{
    return writeLine(lines);
}

bool JournalFile::writeLine(const QByteArray &line)
{
    if (m_failed || !m_log.isOpen())
        return false;
    if (m_log.append(line))
        return true;
    failWith();
    return false;
}

void JournalFile::failWith()
{
    m_failed = true;
    m_error = m_log.error();
    m_folderFault = m_log.folderFault();
}

bool JournalFile::sync()
{
    if (!m_log.unsynced())
        return !m_failed;
    if (m_failed) {
        m_log.takeSync();
        return false;
    }
    if (m_log.sync())
        return true;
    failWith();
    return false;
}

int JournalFile::beginSync()
{
    return m_failed ? -1 : m_log.takeSync();
}

void JournalFile::syncFailed(const QString &error, bool folderFault)
{
    if (m_failed)
        return;
    m_failed = true;
    m_error = error;
    m_folderFault = folderFault;
}

QByteArray JournalFile::contents() const
{
    return m_log.contents();
}

bool JournalFile::stillNamed() const
{
    return m_log.stillNamed();
}

bool JournalFile::markCommit(const JournalCommit &commit)
{
    return writeLine(journalCommitLine(commit)) && sync();
}

bool JournalFile::retire()
{
    if (!m_log.isOpen())
        return false;
    // Flushed in case the removal fails: the rows stay whole until the end.
    sync();
    if (removeName(path())) {
        m_log.release();
        return true;
    }
    // A read-only folder still lets an open file be written.
    m_failed = false;
    if (writeLine(journalDoneLine()))
        sync();
    m_log.release();
    return false;
}

bool JournalFile::remove()
{
    // Removed while still locked, so nobody claims it in between.
    return m_log.remove();
}

void JournalFile::abandon()
{
    if (!m_log.isOpen())
        return;
    if (identityOf(m_log.descriptor()).links > 0) {
        m_failed = false;
        if (writeLine(journalDoneLine()))
            sync();
    }
    m_log.release();
}

JournalClaim::JournalClaim(const QString &path) : m_path(path)
{
    AppendLogOptions o;
    o.create = AppendLogOptions::Create::Never;
    o.readOnly = true;
    switch (m_log.open(path, o, &m_error)) {
    case AppendLog::Opened::Ok:
        break;
    case AppendLog::Opened::Busy:
        m_state = State::InUse;
        return;
    case AppendLog::Opened::Missing:
    case AppendLog::Opened::Replaced:
        // The owner may have removed it, and another file taken the name,
        // between our open and our lock.
        m_state = State::Gone;
        return;
    default:
        return;
    }
    // A journal is created locked and gets its header before it is released:
    // one that is empty under our lock was left by a start killed before its
    // header (its creator, were it still about, finds the name gone once it
    // has the lock, and makes another).
    m_claimedSize = m_log.size();
    if (m_claimedSize == 0) {
        m_state = State::Empty;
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
        const qint64 n = readAt(m_log.descriptor(), buffer.data(), buffer.size(), at);
        if (n < 0) {
            m_error = lastSystemError();
            return false;
        }
        if (n == 0 || !reader.feed(QByteArrayView(buffer.constData(), n)))
            return true;
        at += n;
    }
}

JournalClaim::~JournalClaim() = default;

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
    const bool ok = identityOf(fd).sameFile(identityOf(m_log.descriptor())) && writeAll(fd, line) &&
                    syncData(fd);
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
    const bool ok = identityOf(fd).sameFile(identityOf(m_log.descriptor())) &&
                    truncateFile(fd, m_claimedSize) && syncData(fd);
    closeFile(fd);
    return ok;
}

QString JournalClaim::setAside(const std::function<QString(int)> &nameFor)
{
    return m_state == State::Claimed ? m_log.setAside(nameFor) : QString();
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
