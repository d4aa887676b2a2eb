/*
 * Keeps a file of records, each closed by an end byte, behind one locked descriptor. open()
 * refuses anything but a regular file, locks it, makes sure the name still leads to it and can cut
 * off an unfinished tail; any failure there gives the descriptor up. Records are written at once
 * by append() or gathered by hold() until flush(), and both ways end in writeRaw(), which moves
 * m_size only after a complete write. m_unsynced marks changes not yet synced, until sync() or
 * takeSync() clears it.
 */
#include "recording/core/appendlog.h"

#include <QFileInfo>
#include <cstring>
#include <utility>

namespace
{
constexpr int ReplacedTries = 5;
constexpr qsizetype ReadBlock = qsizetype(1) << 20;

unsigned openFlags(const AppendLogOptions &o)
{
    unsigned flags = o.readOnly ? OpenRead : (OpenReadWrite | OpenAppend);
    if (o.create == AppendLogOptions::Create::New)
        flags |= OpenCreate;
    else if (o.create == AppendLogOptions::Create::Always)
        flags |= OpenAlways;
    return flags;
}
} // namespace

AppendLog::~AppendLog()
{
    close();
}

// Reads the last system error, so it has to run before any other system call can change that;
// open() therefore stores the text before it looks at the name again.
QString AppendLog::message(const char *doing) const
{
    if (m_options.what.isEmpty())
        return lastSystemError();
    return QStringLiteral("%1 %2 %3: %4")
        .arg(QLatin1String(doing), m_options.what, m_path, lastSystemError());
}

AppendLog::Opened AppendLog::open(const QString &path, const AppendLogOptions &options,
                                  QString *error)
{
    close();
    m_path = path;
    m_options = options;
    m_size = m_torn = 0;
    m_identity = {};
    m_error.clear();
    m_folderFault = false;
    const QString named = options.what.isEmpty() ? path : options.what + u' ' + path;
    auto fail = [&](Opened why, const QString &text) {
        if (error)
            *error = text;
        release();
        return why;
    };
    auto notRegular = [&](const QString &kind) {
        return fail(Opened::NotRegular,
                    QStringLiteral("%1 is %2, not a regular file; it is left as it is")
                        .arg(named, kind.isEmpty() ? QStringLiteral("not a file") : kind));
    };
    // The name is taken as it is: a link, a FIFO or a device in its place is
    // refused before anything opens it, and the open neither follows a link
    // nor waits, should one appear meanwhile.
    if (const QString kind = fileKindOf(path); !kind.isEmpty())
        return notRegular(kind);
    for (int attempt = 0; attempt < ReplacedTries; ++attempt) {
        m_fd = openFile(path, openFlags(options), options.permissions);
        if (m_fd < 0) {
            if (options.create == AppendLogOptions::Create::New && lastErrorIsTaken())
                return fail(Opened::Taken, message("cannot create"));
            if (options.create == AppendLogOptions::Create::Never && lastErrorIsMissing())
                return fail(Opened::Missing, message("cannot open"));
            const QString why = message("cannot open");
            const QString kind = fileKindOf(path);
            return kind.isEmpty() ? fail(Opened::Failed, why) : notRegular(kind);
        }
        // Only Create::New is sure to have made the file; with Always it may have been there
        // before, so a failed lock does not remove it.
        const bool created = options.create == AppendLogOptions::Create::New;
        if (!identityOf(m_fd).regular)
            return notRegular(fileKindOf(path));
        switch (lockFile(m_fd, options.waitForLock)) {
        case LockResult::Locked:
            break;
        case LockResult::Busy:
            return fail(Opened::Busy,
                        QStringLiteral("%1 is in use%2").arg(named, options.busyAdvice));
        case LockResult::Failed: {
            const QString why = message("cannot lock");
            if (created)
                removeName(path);
            return fail(Opened::Failed, why);
        }
        }
        // The name may have gone to another file between the open and the
        // lock (the owner before removed or replaced it): that one is not
        // this log, and neither is the file held.
        if (stillNamed())
            break;
        // Also forgets the cached identity, so that stillNamed() judges the next attempt by its
        // own descriptor. Only Create::Always goes round again.
        release();
        if (options.create != AppendLogOptions::Create::Always)
            return fail(Opened::Replaced, QStringLiteral("%1 was replaced").arg(named));
    }
    if (m_fd < 0)
        return fail(Opened::Replaced, QStringLiteral("%1 keeps being replaced").arg(named));
    m_size = options.create == AppendLogOptions::Create::New ? 0 : identityOf(m_fd).size;
    if (options.cutTornTail && !options.readOnly) {
        const Scan found = scan([](QByteArrayView, qint64) {});
        if (!found.ok)
            return fail(Opened::Failed, m_error);
        if (!cutTornTail(found))
            return fail(Opened::Failed, m_error);
    }
    return Opened::Ok;
}

void AppendLog::close()
{
    if (m_fd < 0)
        return;
    flush();
    sync();
    release();
}

// Drops held records without writing them, so close() flushes first. m_error, m_path and m_size
// stay, and a caller can still read why something failed.
void AppendLog::release()
{
    if (m_fd >= 0)
        closeFile(m_fd);
    m_fd = -1;
    m_held.clear();
    m_unsynced = false;
    m_identity = {};
}

void AppendLog::failed()
{
    m_error = message("cannot write");
    m_folderFault = lastErrorIsFolders();
}

bool AppendLog::writeRaw(QByteArrayView bytes)
{
    if (m_fd < 0)
        return false;
    if (writeAll(m_fd, bytes.data(), bytes.size())) {
        m_size += bytes.size();
        m_unsynced = true;
        return true;
    }
    // The error is read before truncateFile can replace it. If m_size is 200 and 30 of 50 bytes
    // went in, the file is cut from 230 back to 200, because m_size has not moved.
    failed();
    // What of it went in comes out again, so the file stays whole records.
    const bool cut = truncateFile(m_fd, m_size);
    if (!cut && !m_options.what.isEmpty())
        m_error += QStringLiteral(" (and cannot cut it back)");
    if (cut)
        syncData(m_fd);
    return false;
}

bool AppendLog::append(QByteArrayView record)
{
    // Held records are older, so they go into the file ahead of this one.
    flush();
    if (!writeRaw(record))
        return false;
    if (m_options.flush.syncEach)
        return sync();
    return true;
}

void AppendLog::hold(QByteArrayView record)
{
    m_held.append(record.data(), record.size());
    if (m_held.size() >= m_options.flush.holdBytes)
        flush();
}

bool AppendLog::flush()
{
    if (m_held.isEmpty())
        return true;
    // Emptied before the write: if that fails, writeRaw() cuts the batch out of the file again and
    // it is not kept for another try.
    const QByteArray held = std::exchange(m_held, QByteArray());
    return writeRaw(held);
}

bool AppendLog::sync()
{
    flush();
    if (!m_unsynced)
        return true;
    // Cleared before the attempt, so a failure is reported once; a later call with nothing newly
    // written returns true.
    m_unsynced = false;
    // fdatasync, not fsync: the size is part of the data, the times are not
    // needed.
    if (m_fd >= 0 && syncData(m_fd))
        return true;
    m_error = message("cannot sync");
    m_folderFault = lastErrorIsFolders();
    return false;
}

// Passes the pending sync to the caller, or gives -1 when there is none. The descriptor still
// belongs to the log and must not be closed by the caller. Held records are not written here, so
// flush() comes first if they should be covered.
int AppendLog::takeSync()
{
    if (m_fd < 0 || !m_unsynced)
        return -1;
    m_unsynced = false;
    return m_fd;
}

bool AppendLog::truncate(qint64 size)
{
    m_held.clear();
    if (m_fd < 0 || !truncateFile(m_fd, size)) {
        m_error = message("cannot cut back");
        return false;
    }
    m_size = size;
    m_unsynced = true;
    return true;
}

bool AppendLog::read(qint64 at, qint64 size, QByteArray *into) const
{
    into->resize(size);
    qint64 done = 0;
    while (m_fd >= 0 && done < size) {
        const qint64 n = readAt(m_fd, into->data() + done, size - done, at + done);
        if (n <= 0)
            break;
        done += n;
    }
    into->truncate(done);
    return done == size;
}

QByteArray AppendLog::contents() const
{
    QByteArray out;
    read(0, m_size, &out);
    return out;
}

// Carries an unfinished record over from block to block. take receives a record with its end byte,
// as a view that holds only during the call, since the buffer is reused.
AppendLog::Scan AppendLog::scan(const std::function<void(QByteArrayView, qint64)> &take,
                                const std::function<void(qint64)> &overlong)
{
    Scan out;
    const char end = m_options.framing.end;
    const qsizetype bound = m_options.framing.maxRecord;
    qint64 offset = 0; // where the file is read next
    qint64 recordAt = 0;
    bool skipping = false; // inside a run over the bound
    QByteArray record;
    QByteArray block(ReadBlock, Qt::Uninitialized);
    for (;;) {
        const qint64 n = readAt(m_fd, block.data(), block.size(), offset);
        if (n < 0) {
            m_error = message("cannot read");
            out.ok = false;
            return out;
        }
        if (n == 0)
            break;
        qsizetype from = 0;
        while (from < n) {
            const char *start = block.constData() + from;
            const auto *stop = static_cast<const char *>(std::memchr(start, end, size_t(n - from)));
            const qsizetype len = stop ? qsizetype(stop - start) + 1 : qsizetype(n) - from;
            if (!skipping) {
                // The bound includes the end byte. With a bound of 100, 90 bytes gathered and 20
                // more coming, the bytes are dropped and skipping lasts until the next end byte,
                // which keeps memory limited.
                if (record.size() + len > bound) {
                    skipping = true;
                    record.clear();
                } else {
                    record.append(start, len);
                }
            }
            from += len;
            if (stop) {
                if (skipping) {
                    if (overlong)
                        overlong(recordAt);
                } else {
                    take(record, recordAt);
                }
                skipping = false;
                record.clear();
                // Moves past overlong records as well, so only bytes without an end byte count as
                // torn: in a file of 100 bytes whose last end byte is at offset 89, goodEnd is 90
                // and tornBytes 10.
                recordAt = out.goodEnd = offset + from;
            }
        }
        offset += n;
    }
    out.tornBytes = offset - out.goodEnd;
    out.tornOverlong = skipping;
    return out;
}

bool AppendLog::cutTornTail(const Scan &found)
{
    if (found.tornBytes <= 0)
        return true;
    if (!truncate(found.goodEnd) || !sync())
        return false;
    m_torn = found.tornBytes;
    return true;
}

bool AppendLog::stillNamed() const
{
    if (m_fd < 0)
        return false;
    // The file's own identity never changes: only the name is looked up.
    if (!m_identity.valid())
        m_identity = identityOf(m_fd);
    return m_identity.sameFile(identityOf(m_path));
}

QString AppendLog::setAside(const std::function<QString(int)> &nameFor)
{
    if (m_fd < 0)
        return {};
    // A taken name leads to the next number, while any other failure ends the search. m_path keeps
    // the old name after a successful rename.
    for (int n = 1; n < 1000; ++n) {
        QString name = nameFor(n);
        QString why;
        const RenameResult r = renameNoReplace(m_path, name, &why);
        if (r == RenameResult::Renamed)
            return name;
        if (r == RenameResult::Failed)
            break;
    }
    return {};
}

bool AppendLog::remove()
{
    if (m_fd < 0)
        return false;
    // The name goes first, so the file stays locked until nobody can reach it by that name.
    const bool ok = removeName(m_path);
    release();
    return ok;
}

bool AppendLog::replaceWith(AppendLog &fresh)
{
    QString why;
    // The new contents are synced before they take the name, so a crash does not leave a
    // half-written file under it. On failure this log keeps its own file; an empty why means the
    // sync failed and fresh holds the reason.
    if (!fresh.sync() || !renameReplacing(fresh.m_path, m_path, &why)) {
        m_error = why.isEmpty() ? fresh.m_error : why;
        return false;
    }
    syncFolder(QFileInfo(m_path).absolutePath());
    release();
    m_fd = std::exchange(fresh.m_fd, -1);
    m_size = fresh.m_size;
    m_held = std::exchange(fresh.m_held, QByteArray());
    m_unsynced = false;
    m_identity = {};
    // Its descriptor is already -1, so this resets fresh without closing the file taken over.
    fresh.release();
    return true;
}
