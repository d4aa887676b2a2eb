#include "logger/mqtt/mqttspool.h"

#include "options/optiontable.h"

#include "recording/diskfiles.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cstring>
#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace
{

// An all-acknowledged file is cut back to nothing once it is this big, and a
// file that is mostly acknowledged lines is rewritten.
constexpr qint64 TruncateAt = qint64(1) << 20;
constexpr qint64 RewriteAt = qint64(64) << 20;
constexpr int AckFlushAt = 32 * 1024;
constexpr int ReadBlock = 1 << 20;
// Acknowledgements may take a spool a little past its cap; more than this
// past it is not the spool of this cap.
constexpr qint64 OversizeSlack = qint64(16) << 20;

QString errnoText(const char *what, const QString &path)
{
    return QStringLiteral("%1 %2: %3").arg(QLatin1String(what), path, lastSystemError());
}

// What the name is when it is there but is not a regular file ("a FIFO");
// empty otherwise.
QString notRegularKind(const QString &path)
{
#ifdef Q_OS_WIN
    const FileIdentity id = identityOf(path);
    if (!id.valid() || id.regular)
        return {};
    return id.folder ? QStringLiteral("a folder") : QStringLiteral("a link or a device");
#else
    struct stat st {
    };
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || S_ISREG(st.st_mode))
        return {};
    return fileKindText(st.st_mode);
#endif
}

bool parseId(const QByteArray &b, qint64 *id)
{
    bool ok = false;
    *id = b.toLongLong(&ok);
    return ok && *id > 0;
}

} // namespace

MqttSpool::~MqttSpool()
{
    close();
}

qint64 MqttSpool::pending() const
{
    std::lock_guard lock(m_mutex);
    return m_liveCount;
}

qint64 MqttSpool::fileSize() const
{
    std::lock_guard lock(m_mutex);
    return sizeLocked();
}

QString MqttSpool::lastError() const
{
    std::lock_guard lock(m_mutex);
    return m_lastError;
}

void MqttSpool::close()
{
    std::lock_guard lock(m_mutex);
    closeLocked();
}

void MqttSpool::closeLocked()
{
    if (m_fd < 0)
        return;
    flushAcksLocked();
    if (m_dirty)
        syncData(m_fd);
    m_dirty = false;
    closeFile(m_fd);
    m_fd = -1;
    m_slots.clear();
    m_fresh.clear();
    m_cursor = 0;
    m_liveCount = m_liveBytes = 0;
}

bool MqttSpool::openLocked(const QString &path, QString *error)
{
    auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        closeFile(m_fd);
        m_fd = -1;
        return false;
    };
    // The name is taken as it is: a link, a FIFO or a device in its place is
    // refused before anything opens it, and the open neither follows a link
    // nor waits, should one appear meanwhile.
    if (const QString kind = notRegularKind(path); !kind.isEmpty())
        return fail(QStringLiteral("the spool %1 is %2, not a regular file; it is left as it is")
                        .arg(path, kind));
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_fd = openFile(path, OpenReadWrite | OpenAlways | OpenAppend, 0640);
        if (m_fd < 0) {
            const QString why = errnoText("cannot open the spool", path);
            const QString kind = notRegularKind(path);
            return fail(kind.isEmpty() ? why
                                       : QStringLiteral("the spool %1 is %2, not a regular file; "
                                                        "it is left as it is")
                                             .arg(path, kind));
        }
        if (!identityOf(m_fd).regular)
            return fail(QStringLiteral("the spool %1 is not a regular file; it is left as it is")
                            .arg(path));
        const LockResult lock = lockFile(m_fd, false);
        if (lock == LockResult::Busy)
            return fail(QStringLiteral("the spool %1 is in use by another quorvel-log; give each "
                                       "logger its own --mqtt-client-id or --mqtt-spool")
                            .arg(path));
        // A file that lost its name while this waited for it (another
        // logger's rewrite put a new one in its place) is not the spool.
        if (identityOf(m_fd).sameFile(identityOf(path)))
            break;
        closeFile(m_fd);
        m_fd = -1;
    }
    if (m_fd < 0)
        return fail(QStringLiteral("the spool %1 keeps being replaced").arg(path));
    return true;
}

QString MqttSpool::keepAside()
{
    // Beside the spool, under a name nothing else has: the descriptor stays
    // on that file, so its good lines can still be copied out of it.
    for (int n = 1; n < 1000; ++n) {
        QString name =
            m_path + (n == 1 ? QStringLiteral(".damaged") : QStringLiteral(".damaged-%1").arg(n));
        QString why;
        const RenameResult r = renameNoReplace(m_path, name, &why);
        if (r == RenameResult::Renamed)
            return name;
        if (r == RenameResult::Failed)
            return QString();
    }
    return QString();
}

bool MqttSpool::open(const QString &path, qint64 cap, QString *error, QString *notes)
{
    std::lock_guard lock(m_mutex);
    closeLocked();
    m_path = path;
    m_cap = cap;
    m_size = m_liveBytes = m_liveCount = 0;
    m_nextId = 1;
    if (!openLocked(path, error))
        return false;

    // A file far larger than the cap was not written by a spool with this
    // cap (or is not a spool at all): reading it would stall the start.
    const qint64 onDisk = identityOf(m_fd).size;
    if (onDisk > cap + OversizeSlack) {
        const QString aside = keepAside();
        if (aside.isEmpty()) {
            if (error)
                *error = QStringLiteral("the spool %1 is larger than its cap of %2 bytes and "
                                        "cannot be put aside")
                             .arg(path)
                             .arg(cap);
            closeLocked();
            return false;
        }
        closeFile(m_fd);
        m_fd = -1;
        if (!openLocked(path, error))
            return false;
        if (notes)
            *notes = QStringLiteral("the spool %1 was larger than its cap (%2 bytes); kept aside "
                                    "unread as %3, and a new one begun")
                         .arg(path)
                         .arg(onDisk)
                         .arg(aside);
        return true;
    }

    // Read once, in blocks, a line at a time and never more than one line's
    // bound of it held: data lines become slots, acknowledgements mark them.
    qint64 offset = 0; // where the file is read next
    qint64 lineAt = 0; // where the line under way began
    qint64 good = 0;   // end of the last complete line
    int damaged = 0;
    bool skipping = false; // inside a line over the bound
    bool needsRewrite = false;
    QByteArray line;
    QByteArray block(ReadBlock, Qt::Uninitialized);
    auto takeLine = [&](qint64 here) {
        qint64 id = 0;
        if (line.startsWith("P\t")) {
            const qsizetype t1 = line.indexOf('\t', 2);
            const qsizetype t2 = t1 < 0 ? -1 : line.indexOf('\t', t1 + 1);
            if (t2 < 0 || !parseId(line.mid(2, t1 - 2), &id) ||
                (!m_slots.empty() && id <= m_slots.back().id)) {
                ++damaged;
                return;
            }
            m_slots.push_back({id, here, quint32(line.size()), false});
        } else if (line.startsWith("A\t") && parseId(line.mid(2).trimmed(), &id)) {
            auto it = std::lower_bound(m_slots.begin(), m_slots.end(), id,
                                       [](const Slot &s, qint64 v) { return s.id < v; });
            if (it != m_slots.end() && it->id == id)
                it->acked = true;
            needsRewrite = true;
        } else {
            ++damaged;
        }
    };
    for (;;) {
        const qint64 n = ::readAt(m_fd, block.data(), block.size(), offset);
        if (n < 0) {
            if (error)
                *error = errnoText("cannot read the spool", path);
            closeLocked();
            return false;
        }
        if (n == 0)
            break;
        qsizetype from = 0;
        while (from < n) {
            const char *start = block.constData() + from;
            const auto *nl = static_cast<const char *>(std::memchr(start, '\n', size_t(n - from)));
            const qsizetype len = nl ? qsizetype(nl - start) + 1 : n - from;
            if (!skipping) {
                if (line.size() + len > MaxLine) {
                    skipping = true;
                    line.clear();
                } else {
                    line.append(start, len);
                }
            }
            from += len;
            if (nl) {
                const qint64 end = offset + from;
                if (skipping)
                    ++damaged;
                else
                    takeLine(lineAt);
                skipping = false;
                line.clear();
                lineAt = good = end;
            }
        }
        offset += n;
    }
    if (offset > good) {
        needsRewrite = true; // a torn tail: a crash in the middle of a write
        if (skipping)
            ++damaged;
    }
    line.clear();
    m_size = good;
    m_slots.erase(
        std::remove_if(m_slots.begin(), m_slots.end(), [](const Slot &s) { return s.acked; }),
        m_slots.end());
    for (const Slot &s : m_slots)
        m_liveBytes += s.length;
    m_liveCount = qint64(m_slots.size());
    if (!m_slots.empty())
        m_nextId = m_slots.back().id + 1;
    QString aside;
    if (damaged) {
        // Kept for whoever wants to look; the good lines are copied out of it.
        aside = keepAside();
        needsRewrite = true;
    }
    if (needsRewrite && !rewrite()) {
        if (error)
            *error = m_lastError;
        closeLocked();
        return false;
    }
    if (notes && damaged)
        *notes =
            QStringLiteral("%1 damaged line(s) in the spool %2 were skipped%3; its %4 good "
                           "reading(s) are sent")
                .arg(damaged)
                .arg(path)
                .arg(aside.isEmpty() ? QString()
                                     : QStringLiteral(" and the file kept aside as %1").arg(aside))
                .arg(m_liveCount);
    return true;
}

bool MqttSpool::writeAll(const QByteArray &bytes)
{
    if (!::writeAll(m_fd, bytes)) {
        m_lastError = errnoText("cannot write the spool", m_path);
        // Drop a partial line so the file stays line by line.
        if (!truncateFile(m_fd, m_size))
            m_lastError += QStringLiteral(" (and cannot cut it back)");
        return false;
    }
    m_size += bytes.size();
    m_dirty = true;
    return true;
}

MqttSpool::Append MqttSpool::append(const QByteArray &topic, const QByteArray &payload, qint64 *id)
{
    std::lock_guard lock(m_mutex);
    if (m_fd < 0)
        return Append::Failed;
    QByteArray line;
    line.reserve(topic.size() + payload.size() + 24);
    line += "P\t";
    line += QByteArray::number(m_nextId);
    line += '\t';
    line += topic;
    line += '\t';
    line += payload;
    line += '\n';
    if (line.size() > MaxLine) {
        m_lastError = QStringLiteral("a message of %1 bytes is longer than the spool %2 takes")
                          .arg(line.size())
                          .arg(m_path);
        return Append::Failed;
    }
    if (sizeLocked() + line.size() > m_cap) {
        // Acknowledged lines may be what fills it.
        if (m_liveBytes + line.size() > m_cap || !rewrite() || sizeLocked() + line.size() > m_cap)
            return Append::Full;
    }
    flushAcksLocked();
    const qint64 at = m_size;
    if (!writeAll(line))
        return Append::Failed;
    m_slots.push_back({m_nextId, at, quint32(line.size()), false});
    m_liveBytes += line.size();
    // Kept for takeNext, which then need not read it back from the file.
    m_fresh.push_back({m_nextId, std::move(line)});
    if (m_fresh.size() > FreshLines)
        m_fresh.pop_front();
    ++m_liveCount;
    if (id)
        *id = m_nextId;
    ++m_nextId;
    return Append::Stored;
}

bool MqttSpool::readAt(const Slot &s, QByteArray *line) const
{
    line->resize(s.length);
    qint64 done = 0;
    while (done < s.length) {
        const qint64 n = ::readAt(m_fd, line->data() + done, s.length - done, s.offset + done);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

bool MqttSpool::takeNext(Message *out)
{
    std::lock_guard lock(m_mutex);
    while (m_cursor < m_slots.size()) {
        const Slot &s = m_slots[m_cursor++];
        if (s.acked)
            continue;
        // A line's bytes never change, so the copy taken at its append is
        // as good as the file's, also after a rewind or a rewrite.
        while (!m_fresh.empty() && m_fresh.front().id < s.id)
            m_fresh.pop_front();
        QByteArray line;
        if (!m_fresh.empty() && m_fresh.front().id == s.id) {
            line = std::move(m_fresh.front().line);
            m_fresh.pop_front();
        } else if (!readAt(s, &line)) {
            continue;
        }
        const qsizetype t1 = line.indexOf('\t', 2);
        const qsizetype t2 = line.indexOf('\t', t1 + 1);
        out->id = s.id;
        out->topic = line.mid(t1 + 1, t2 - t1 - 1);
        out->payload = line.mid(t2 + 1, line.size() - t2 - 2);
        return true;
    }
    return false;
}

void MqttSpool::rewind()
{
    std::lock_guard lock(m_mutex);
    m_cursor = 0;
}

void MqttSpool::acknowledge(qint64 id)
{
    std::lock_guard lock(m_mutex);
    auto it = std::lower_bound(m_slots.begin(), m_slots.end(), id,
                               [](const Slot &s, qint64 v) { return s.id < v; });
    if (it == m_slots.end() || it->id != id || it->acked)
        return;
    it->acked = true;
    m_liveBytes -= it->length;
    --m_liveCount;
    m_ackBuf += "A\t" + QByteArray::number(id) + '\n';
    dropAckedFront();
    if (m_slots.empty() && sizeLocked() >= TruncateAt) {
        m_ackBuf.clear();
        if (truncateFile(m_fd, 0)) {
            m_size = 0;
            m_dirty = true;
        }
        return;
    }
    if (sizeLocked() - m_liveBytes >= RewriteAt && m_liveBytes < sizeLocked() / 2) {
        rewrite();
        return;
    }
    if (m_ackBuf.size() >= AckFlushAt)
        flushAcksLocked();
}

void MqttSpool::dropAckedFront()
{
    while (!m_slots.empty() && m_slots.front().acked) {
        m_slots.pop_front();
        if (m_cursor > 0)
            --m_cursor;
    }
}

void MqttSpool::flushAcks()
{
    std::lock_guard lock(m_mutex);
    flushAcksLocked();
}

void MqttSpool::flushAcksLocked()
{
    if (m_fd < 0 || m_ackBuf.isEmpty())
        return;
    const QByteArray acks = std::exchange(m_ackBuf, QByteArray());
    writeAll(acks); // a lost acknowledgement only sends a message twice
}

void MqttSpool::sync()
{
    // The disk is waited for without the lock, so an append never waits for
    // it. Should a rewrite swap the file meanwhile, the old descriptor was
    // already made durable by the rewrite.
    int fd = -1;
    {
        std::lock_guard lock(m_mutex);
        if (m_fd < 0 || !m_dirty)
            return;
        fd = m_fd;
        m_dirty = false;
    }
    syncData(fd);
}

bool MqttSpool::rewrite()
{
    // Copy the live lines into a new file, make it durable, then put it in
    // place: a crash at any point leaves either the old or the new file. The
    // new one is locked before it has the name.
    const QString tmpPath = m_path + QStringLiteral(".new");
    removeName(tmpPath); // left by a crash; whatever it is, it is not the spool
    const int out = openFile(tmpPath, OpenReadWrite | OpenCreate, 0640);
    if (out < 0) {
        m_lastError = errnoText("cannot rewrite the spool", tmpPath);
        return false;
    }
    lockFile(out, false);
    std::deque<Slot> kept;
    qint64 at = 0;
    QByteArray buf;
    bool ok = true;
    auto flush = [&]() {
        ok = ok && ::writeAll(out, buf);
        buf.clear();
    };
    size_t newCursor = 0;
    for (size_t i = 0; i < m_slots.size() && ok; ++i) {
        const Slot &s = m_slots[i];
        if (s.acked)
            continue;
        QByteArray line;
        if (!readAt(s, &line)) {
            ok = false;
            break;
        }
        if (i < m_cursor)
            ++newCursor;
        kept.push_back({s.id, at, s.length, false});
        at += line.size();
        buf += line;
        if (buf.size() >= (1 << 20))
            flush();
    }
    flush();
    if (ok && !syncData(out))
        ok = false;
    QString why;
    if (!ok || !renameReplacing(tmpPath, m_path, &why)) {
        m_lastError = errnoText("cannot rewrite the spool", tmpPath);
        closeFile(out);
        removeName(tmpPath);
        return false;
    }
    syncFolder(QFileInfo(m_path).absolutePath());
    closeFile(m_fd);
    m_fd = out;
    m_slots = std::move(kept);
    m_cursor = newCursor;
    m_size = at;
    m_liveBytes = at;
    m_liveCount = qint64(m_slots.size());
    m_ackBuf.clear();
    m_dirty = false;
    return true;
}
