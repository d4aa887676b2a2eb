#include "logger/mqtt/core/mqttspool.h"

#include "recording/core/diskfiles.h"

#include <QFile>
#include <algorithm>
#include <cstring>

namespace
{

// An all-acknowledged file is cut back to nothing once it is this big, and a
// file that is mostly acknowledged lines is rewritten.
constexpr qint64 TruncateAt = qint64(1) << 20;
constexpr qint64 RewriteAt = qint64(64) << 20;
constexpr int AckFlushAt = 32 * 1024;
// Acknowledgements may take a spool a little past its cap; more than this
// past it is not the spool of this cap.
constexpr qint64 OversizeSlack = qint64(16) << 20;

QString errnoText(const char *what, const QString &path)
{
    return QStringLiteral("%1 %2: %3").arg(QLatin1String(what), path, lastSystemError());
}

// Data lines are written at once; acknowledgements wait for a block's worth
// or the next data line, since a lost one only sends a message twice.
AppendLogOptions spoolOptions(AppendLogOptions::Create create)
{
    AppendLogOptions o;
    o.what = QStringLiteral("the spool");
    o.busyAdvice = QStringLiteral(" by another quorvel-log; give each logger its own "
                                  "--mqtt-client-id or --mqtt-spool");
    o.create = create;
    o.permissions = 0640;
    o.framing = {'\n', MqttSpool::MaxLine};
    o.flush.holdBytes = AckFlushAt;
    return o;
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
    if (!m_log.isOpen())
        return;
    m_log.close();
    m_slots.clear();
    m_fresh.clear();
    m_cursor = 0;
    m_liveCount = m_liveBytes = 0;
}

bool MqttSpool::openLocked(const QString &path, QString *error)
{
    return m_log.open(path, spoolOptions(AppendLogOptions::Create::Always), error) ==
           AppendLog::Opened::Ok;
}

QString MqttSpool::keepAside()
{
    // Beside the spool, under a name nothing else has: the descriptor stays
    // on that file, so its good lines can still be copied out of it.
    return m_log.setAside([this](int n) {
        return m_path +
               (n == 1 ? QStringLiteral(".damaged") : QStringLiteral(".damaged-%1").arg(n));
    });
}

bool MqttSpool::open(const QString &path, qint64 cap, QString *error, QString *notes)
{
    std::lock_guard lock(m_mutex);
    closeLocked();
    m_path = path;
    m_cap = cap;
    m_liveBytes = m_liveCount = 0;
    m_nextId = 1;
    if (!openLocked(path, error))
        return false;

    // A file far larger than the cap was not written by a spool with this
    // cap (or is not a spool at all): reading it would stall the start.
    const qint64 onDisk = m_log.size();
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
        m_log.release();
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

    // Read once, a line at a time and never more than one line's bound of
    // it held: data lines become slots, acknowledgements mark them.
    int damaged = 0;
    bool needsRewrite = false;
    auto takeLine = [&](QByteArrayView line, qint64 here) {
        qint64 id = 0;
        if (line.startsWith("P\t")) {
            const qsizetype t1 = line.indexOf('\t', 2);
            const qsizetype t2 = t1 < 0 ? -1 : line.indexOf('\t', t1 + 1);
            if (t2 < 0 || !parseId(line.sliced(2, t1 - 2).toByteArray(), &id) ||
                (!m_slots.empty() && id <= m_slots.back().id)) {
                ++damaged;
                return;
            }
            m_slots.push_back({id, here, quint32(line.size()), false});
        } else if (line.startsWith("A\t") && parseId(line.sliced(2).trimmed().toByteArray(), &id)) {
            auto it = std::lower_bound(m_slots.begin(), m_slots.end(), id,
                                       [](const Slot &s, qint64 v) { return s.id < v; });
            if (it != m_slots.end() && it->id == id)
                it->acked = true;
            needsRewrite = true;
        } else {
            ++damaged;
        }
    };
    const AppendLog::Scan found = m_log.scan(takeLine, [&](qint64) { ++damaged; });
    if (!found.ok) {
        if (error)
            *error = m_log.error();
        closeLocked();
        return false;
    }
    if (found.tornOverlong)
        ++damaged;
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
        // Kept for whoever wants to look, as it was found; the good lines
        // are copied out of it.
        aside = keepAside();
        needsRewrite = true;
    } else if (found.tornBytes > 0 && !needsRewrite && !m_log.cutTornTail(found)) {
        // A crash in the middle of a write: the half line goes.
        needsRewrite = true;
    }
    if (needsRewrite && !rewrite()) {
        if (error)
            *error = m_lastError;
        closeLocked();
        return false;
    }
    QStringList told;
    if (damaged)
        told << QStringLiteral("%1 damaged line(s) in the spool %2 were skipped%3; its %4 good "
                               "reading(s) are sent")
                    .arg(damaged)
                    .arg(path)
                    .arg(aside.isEmpty()
                             ? QString()
                             : QStringLiteral(" and the file kept aside as %1").arg(aside))
                    .arg(m_liveCount);
    else if (found.tornBytes > 0)
        told << QStringLiteral("the spool %1 ended in a line cut short (%2 bytes), written when "
                               "the logger stopped; it was cut off")
                    .arg(path)
                    .arg(found.tornBytes);
    if (notes && !told.isEmpty())
        *notes = told.join(QStringLiteral("; "));
    return true;
}

bool MqttSpool::write(const QByteArray &line)
{
    if (m_log.append(line))
        return true;
    m_lastError = m_log.error();
    return false;
}

MqttSpool::Append MqttSpool::append(const QByteArray &topic, const QByteArray &payload, qint64 *id)
{
    std::lock_guard lock(m_mutex);
    if (!m_log.isOpen())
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
    m_log.flush();
    const qint64 at = m_log.size();
    if (!write(line))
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
    return m_log.read(s.offset, s.length, line);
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
    m_log.hold("A\t" + QByteArray::number(id) + '\n');
    dropAckedFront();
    if (m_slots.empty() && sizeLocked() >= TruncateAt) {
        // Nothing left to keep, nor the acknowledgements held.
        m_log.truncate(0);
        return;
    }
    if (sizeLocked() - m_liveBytes >= RewriteAt && m_liveBytes < sizeLocked() / 2)
        rewrite();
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
    m_log.flush(); // a lost acknowledgement only sends a message twice
}

void MqttSpool::sync()
{
    // The disk is waited for without the lock, so an append never waits for
    // it. Should a rewrite swap the file meanwhile, the old descriptor was
    // already made durable by the rewrite.
    int fd = -1;
    {
        std::lock_guard lock(m_mutex);
        fd = m_log.takeSync();
    }
    if (fd >= 0)
        syncData(fd);
}

bool MqttSpool::rewrite()
{
    // Copy the live lines into a new file, make it durable, then put it in
    // place: a crash at any point leaves either the old or the new file. The
    // new one is locked before it has the name.
    const QString tmpPath = m_path + QStringLiteral(".new");
    removeName(tmpPath); // left by a crash; whatever it is, it is not the spool
    AppendLog out;
    QString why;
    if (out.open(tmpPath, spoolOptions(AppendLogOptions::Create::New), &why) !=
        AppendLog::Opened::Ok) {
        m_lastError = QStringLiteral("cannot rewrite the spool: %1").arg(why);
        return false;
    }
    std::deque<Slot> kept;
    qint64 at = 0;
    QByteArray buf;
    bool ok = true;
    auto flush = [&]() {
        ok = ok && (buf.isEmpty() || out.append(buf));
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
    if (!ok || !m_log.replaceWith(out)) {
        m_lastError = errnoText("cannot rewrite the spool", tmpPath);
        out.remove();
        return false;
    }
    m_slots = std::move(kept);
    m_cursor = newCursor;
    m_liveBytes = at;
    m_liveCount = qint64(m_slots.size());
    return true;
}
