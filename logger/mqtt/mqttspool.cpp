#include "logger/mqtt/mqttspool.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{

// An all-acknowledged file is cut back to nothing once it is this big, and a
// file that is mostly acknowledged lines is rewritten.
constexpr qint64 TruncateAt = qint64(1) << 20;
constexpr qint64 RewriteAt = qint64(64) << 20;
constexpr int AckFlushAt = 32 * 1024;

QString errnoText(const char *what, const QString &path)
{
    return QStringLiteral("%1 %2: %3")
        .arg(QLatin1String(what), path, QString::fromLocal8Bit(std::strerror(errno)));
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
    std::lock_guard lock(mutex_);
    return liveCount_;
}

qint64 MqttSpool::fileSize() const
{
    std::lock_guard lock(mutex_);
    return sizeLocked();
}

QString MqttSpool::lastError() const
{
    std::lock_guard lock(mutex_);
    return lastError_;
}

void MqttSpool::close()
{
    std::lock_guard lock(mutex_);
    closeLocked();
}

void MqttSpool::closeLocked()
{
    if (fd_ < 0)
        return;
    flushAcksLocked();
    if (dirty_)
        ::fdatasync(fd_);
    dirty_ = false;
    ::close(fd_);
    fd_ = -1;
    slots_.clear();
    cursor_ = 0;
    liveCount_ = liveBytes_ = 0;
}

bool MqttSpool::open(const QString &path, qint64 cap, QString *error, QString *notes)
{
    std::lock_guard lock(mutex_);
    closeLocked();
    path_ = path;
    cap_ = cap;
    size_ = liveBytes_ = liveCount_ = 0;
    nextId_ = 1;
    const QByteArray native = QFile::encodeName(path);
    fd_ = ::open(native.constData(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd_ < 0) {
        if (error)
            *error = errnoText("cannot open the spool", path);
        return false;
    }

    // Read it all once: data lines become slots, acknowledgements mark them.
    QFile in;
    if (!in.open(fd_, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        if (error)
            *error = QStringLiteral("cannot read the spool %1").arg(path);
        closeLocked();
        return false;
    }
    in.seek(0);
    qint64 offset = 0;
    qint64 good = 0; // end of the last complete line
    int damaged = 0;
    bool needsRewrite = false;
    while (!in.atEnd()) {
        const QByteArray line = in.readLine();
        if (!line.endsWith('\n')) {
            needsRewrite = true; // torn tail
            break;
        }
        const qint64 here = offset;
        offset += line.size();
        good = offset;
        qint64 id = 0;
        if (line.startsWith("P\t")) {
            const qsizetype t1 = line.indexOf('\t', 2);
            const qsizetype t2 = t1 < 0 ? -1 : line.indexOf('\t', t1 + 1);
            if (t2 < 0 || !parseId(line.mid(2, t1 - 2), &id) ||
                (!slots_.empty() && id <= slots_.back().id)) {
                ++damaged;
                continue;
            }
            slots_.push_back({id, here, quint32(line.size()), false});
        } else if (line.startsWith("A\t") && parseId(line.mid(2).trimmed(), &id)) {
            auto it = std::lower_bound(slots_.begin(), slots_.end(), id,
                                       [](const Slot &s, qint64 v) { return s.id < v; });
            if (it != slots_.end() && it->id == id)
                it->acked = true;
            needsRewrite = true;
        } else {
            ++damaged;
        }
    }
    in.close();
    size_ = good;
    if (damaged)
        needsRewrite = true;
    slots_.erase(
        std::remove_if(slots_.begin(), slots_.end(), [](const Slot &s) { return s.acked; }),
        slots_.end());
    for (const Slot &s : slots_)
        liveBytes_ += s.length;
    liveCount_ = qint64(slots_.size());
    if (!slots_.empty())
        nextId_ = slots_.back().id + 1;
    if (needsRewrite && !rewrite()) {
        if (error)
            *error = lastError_;
        closeLocked();
        return false;
    }
    if (notes && damaged)
        *notes = QStringLiteral("%1 damaged line(s) in the spool %2 were skipped")
                     .arg(damaged)
                     .arg(path);
    return true;
}

bool MqttSpool::writeAll(const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            lastError_ = errnoText("cannot write the spool", path_);
            // Drop a partial line so the file stays line by line.
            if (::ftruncate(fd_, size_) != 0)
                lastError_ += QStringLiteral(" (and cannot cut it back)");
            return false;
        }
        p += n;
        left -= n;
        size_ += n;
    }
    dirty_ = true;
    return true;
}

MqttSpool::Append MqttSpool::append(const QByteArray &topic, const QByteArray &payload, qint64 *id)
{
    std::lock_guard lock(mutex_);
    if (fd_ < 0)
        return Append::Failed;
    QByteArray line;
    line.reserve(topic.size() + payload.size() + 24);
    line += "P\t";
    line += QByteArray::number(nextId_);
    line += '\t';
    line += topic;
    line += '\t';
    line += payload;
    line += '\n';
    if (sizeLocked() + line.size() > cap_) {
        // Acknowledged lines may be what fills it.
        if (liveBytes_ + line.size() > cap_ || !rewrite() || sizeLocked() + line.size() > cap_)
            return Append::Full;
    }
    flushAcksLocked();
    const qint64 at = size_;
    if (!writeAll(line))
        return Append::Failed;
    slots_.push_back({nextId_, at, quint32(line.size()), false});
    liveBytes_ += line.size();
    ++liveCount_;
    if (id)
        *id = nextId_;
    ++nextId_;
    return Append::Stored;
}

bool MqttSpool::readAt(const Slot &s, QByteArray *line) const
{
    line->resize(s.length);
    qint64 done = 0;
    while (done < s.length) {
        const ssize_t n =
            ::pread(fd_, line->data() + done, size_t(s.length - done), off_t(s.offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

bool MqttSpool::takeNext(Message *out)
{
    std::lock_guard lock(mutex_);
    while (cursor_ < slots_.size()) {
        const Slot &s = slots_[cursor_++];
        if (s.acked)
            continue;
        QByteArray line;
        if (!readAt(s, &line))
            continue;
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
    std::lock_guard lock(mutex_);
    cursor_ = 0;
}

void MqttSpool::acknowledge(qint64 id)
{
    std::lock_guard lock(mutex_);
    auto it = std::lower_bound(slots_.begin(), slots_.end(), id,
                               [](const Slot &s, qint64 v) { return s.id < v; });
    if (it == slots_.end() || it->id != id || it->acked)
        return;
    it->acked = true;
    liveBytes_ -= it->length;
    --liveCount_;
    ackBuf_ += "A\t" + QByteArray::number(id) + '\n';
    dropAckedFront();
    if (slots_.empty() && sizeLocked() >= TruncateAt) {
        ackBuf_.clear();
        if (::ftruncate(fd_, 0) == 0) {
            size_ = 0;
            dirty_ = true;
        }
        return;
    }
    if (sizeLocked() - liveBytes_ >= RewriteAt && liveBytes_ < sizeLocked() / 2) {
        rewrite();
        return;
    }
    if (ackBuf_.size() >= AckFlushAt)
        flushAcksLocked();
}

void MqttSpool::dropAckedFront()
{
    while (!slots_.empty() && slots_.front().acked) {
        slots_.pop_front();
        if (cursor_ > 0)
            --cursor_;
    }
}

void MqttSpool::flushAcks()
{
    std::lock_guard lock(mutex_);
    flushAcksLocked();
}

void MqttSpool::flushAcksLocked()
{
    if (fd_ < 0 || ackBuf_.isEmpty())
        return;
    const QByteArray acks = std::exchange(ackBuf_, QByteArray());
    writeAll(acks); // a lost acknowledgement only sends a message twice
}

void MqttSpool::sync()
{
    // The disk is waited for without the lock, so an append never waits for
    // it. Should a rewrite swap the file meanwhile, the old descriptor was
    // already made durable by the rewrite.
    int fd = -1;
    {
        std::lock_guard lock(mutex_);
        if (fd_ < 0 || !dirty_)
            return;
        fd = fd_;
        dirty_ = false;
    }
    ::fdatasync(fd);
}

bool MqttSpool::rewrite()
{
    // Copy the live lines into a new file, make it durable, then put it in
    // place: a crash at any point leaves either the old or the new file.
    const QString tmpPath = path_ + QStringLiteral(".new");
    const QByteArray native = QFile::encodeName(tmpPath);
    const int out = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (out < 0) {
        lastError_ = errnoText("cannot rewrite the spool", tmpPath);
        return false;
    }
    std::deque<Slot> kept;
    qint64 at = 0;
    QByteArray buf;
    bool ok = true;
    auto flush = [&]() {
        const char *p = buf.constData();
        qint64 left = buf.size();
        while (ok && left > 0) {
            const ssize_t n = ::write(out, p, size_t(left));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                ok = false;
            else {
                p += n;
                left -= n;
            }
        }
        buf.clear();
    };
    size_t newCursor = 0;
    for (size_t i = 0; i < slots_.size() && ok; ++i) {
        const Slot &s = slots_[i];
        if (s.acked)
            continue;
        QByteArray line;
        if (!readAt(s, &line)) {
            ok = false;
            break;
        }
        if (i < cursor_)
            ++newCursor;
        kept.push_back({s.id, at, s.length, false});
        at += line.size();
        buf += line;
        if (buf.size() >= (1 << 20))
            flush();
    }
    flush();
    if (ok && ::fdatasync(out) != 0)
        ok = false;
    ::close(out);
    if (!ok || ::rename(native.constData(), QFile::encodeName(path_).constData()) != 0) {
        lastError_ = errnoText("cannot rewrite the spool", tmpPath);
        ::unlink(native.constData());
        return false;
    }
    const int dir = ::open(QFile::encodeName(QFileInfo(path_).absolutePath()).constData(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    const int fresh = ::open(QFile::encodeName(path_).constData(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fresh < 0) {
        lastError_ = errnoText("cannot reopen the spool", path_);
        return false;
    }
    ::close(fd_);
    fd_ = fresh;
    slots_ = std::move(kept);
    cursor_ = newCursor;
    size_ = at;
    liveBytes_ = at;
    liveCount_ = qint64(slots_.size());
    ackBuf_.clear();
    dirty_ = false;
    return true;
}
