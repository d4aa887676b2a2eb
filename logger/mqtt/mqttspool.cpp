#include "logger/mqtt/mqttspool.h"

#include "recording/diskfiles.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

QString fileKind(mode_t mode)
{
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISLNK(mode))
        return QStringLiteral("a symbolic link");
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a regular file");
}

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

bool MqttSpool::openLocked(const QString &path, QString *error)
{
    const QByteArray native = QFile::encodeName(path);
    auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        return false;
    };
    // The name is taken as it is: a link, a FIFO or a device in its place is
    // refused before anything opens it, and the open neither follows a link
    // nor waits, should one appear meanwhile.
    struct stat st {
    };
    if (::lstat(native.constData(), &st) == 0 && !S_ISREG(st.st_mode))
        return fail(QStringLiteral("the spool %1 is %2, not a regular file; it is left as it is")
                        .arg(path, fileKind(st.st_mode)));
    for (int attempt = 0; attempt < 5; ++attempt) {
        fd_ = ::open(native.constData(),
                     O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                     0640);
        if (fd_ < 0)
            return fail(errno == ELOOP
                            ? QStringLiteral("the spool %1 is a symbolic link, not a regular "
                                             "file; it is left as it is")
                                  .arg(path)
                            : errnoText("cannot open the spool", path));
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
            return fail(QStringLiteral("the spool %1 is not a regular file; it is left as it is")
                            .arg(path));
        const LockResult lock = lockFile(fd_, false);
        if (lock == LockResult::Busy)
            return fail(QStringLiteral("the spool %1 is in use by another quorvel-log; give each "
                                       "logger its own --mqtt-client-id or --mqtt-spool")
                            .arg(path));
        // A file that lost its name while this waited for it (another
        // logger's rewrite put a new one in its place) is not the spool.
        if (identityOf(fd_).sameFile(identityOf(path)))
            break;
        ::close(fd_);
        fd_ = -1;
    }
    if (fd_ < 0)
        return fail(QStringLiteral("the spool %1 keeps being replaced").arg(path));
    ::fcntl(fd_, F_SETFL, O_APPEND);
    return true;
}

QString MqttSpool::keepAside()
{
    // Beside the spool, under a name nothing else has: the descriptor stays
    // on that file, so its good lines can still be copied out of it.
    for (int n = 1; n < 1000; ++n) {
        QString name =
            path_ + (n == 1 ? QStringLiteral(".damaged") : QStringLiteral(".damaged-%1").arg(n));
        QString why;
        const RenameResult r = renameNoReplace(path_, name, &why);
        if (r == RenameResult::Renamed)
            return name;
        if (r == RenameResult::Failed)
            return QString();
    }
    return QString();
}

bool MqttSpool::open(const QString &path, qint64 cap, QString *error, QString *notes)
{
    std::lock_guard lock(mutex_);
    closeLocked();
    path_ = path;
    cap_ = cap;
    size_ = liveBytes_ = liveCount_ = 0;
    nextId_ = 1;
    if (!openLocked(path, error))
        return false;

    // A file far larger than the cap was not written by a spool with this
    // cap (or is not a spool at all): reading it would stall the start.
    const qint64 onDisk = identityOf(fd_).size;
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
        ::close(fd_);
        fd_ = -1;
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
                (!slots_.empty() && id <= slots_.back().id)) {
                ++damaged;
                return;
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
    };
    for (;;) {
        const ssize_t n = ::pread(fd_, block.data(), size_t(block.size()), off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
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
    size_ = good;
    slots_.erase(
        std::remove_if(slots_.begin(), slots_.end(), [](const Slot &s) { return s.acked; }),
        slots_.end());
    for (const Slot &s : slots_)
        liveBytes_ += s.length;
    liveCount_ = qint64(slots_.size());
    if (!slots_.empty())
        nextId_ = slots_.back().id + 1;
    QString aside;
    if (damaged) {
        // Kept for whoever wants to look; the good lines are copied out of it.
        aside = keepAside();
        needsRewrite = true;
    }
    if (needsRewrite && !rewrite()) {
        if (error)
            *error = lastError_;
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
                .arg(liveCount_);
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
    if (line.size() > MaxLine) {
        lastError_ = QStringLiteral("a message of %1 bytes is longer than the spool %2 takes")
                         .arg(line.size())
                         .arg(path_);
        return Append::Failed;
    }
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
    // place: a crash at any point leaves either the old or the new file. The
    // new one is locked before it has the name.
    const QString tmpPath = path_ + QStringLiteral(".new");
    const QByteArray native = QFile::encodeName(tmpPath);
    ::unlink(native.constData()); // left by a crash; whatever it is, it is not the spool
    const int out = ::open(native.constData(),
                           O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0640);
    if (out < 0) {
        lastError_ = errnoText("cannot rewrite the spool", tmpPath);
        return false;
    }
    lockFile(out, false);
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
    if (ok && !syncData(out))
        ok = false;
    if (!ok || ::rename(native.constData(), QFile::encodeName(path_).constData()) != 0) {
        lastError_ = errnoText("cannot rewrite the spool", tmpPath);
        ::close(out);
        ::unlink(native.constData());
        return false;
    }
    syncFolder(QFileInfo(path_).absolutePath());
    ::fcntl(out, F_SETFL, O_APPEND);
    ::close(fd_);
    fd_ = out;
    slots_ = std::move(kept);
    cursor_ = newCursor;
    size_ = at;
    liveBytes_ = at;
    liveCount_ = qint64(slots_.size());
    ackBuf_.clear();
    dirty_ = false;
    return true;
}
