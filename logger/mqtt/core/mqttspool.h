#pragma once

#include "recording/core/appendlog.h"

#include <QByteArray>
#include <QString>
#include <deque>
#include <mutex>

// Store and forward: every message is appended to a file before it is
// handed to the broker and marked done when the broker has acknowledged it,
// so a lost connection, a crash or a restart leaves the rest in order on
// disk. Only the file offsets are kept in memory, and the last few lines
// until they are handed out.
//
// File: one line per event, "P\t<id>\t<topic>\t<payload>\n" for a message and
// "A\t<id>\n" for its acknowledgement, none longer than MaxLine. A torn last
// line (a crash in the middle of a write) is cut off when the spool is
// opened, and said so; a file with damaged lines is kept aside and its good
// lines go on.
// The file is locked for as long as it is open: one spool, one logger.
//
// One thread may append while another hands out and acknowledges.
class MqttSpool
{
public:
    struct Message {
        qint64 id = 0;
        QByteArray topic;
        QByteArray payload;
    };
    enum class Append { Stored, Full, Failed };
    static constexpr qsizetype MaxLine = 4096;

    MqttSpool() = default;
    ~MqttSpool();
    MqttSpool(const MqttSpool &) = delete;
    MqttSpool &operator=(const MqttSpool &) = delete;

    // Opens or creates the file, keeps what was not acknowledged and drops
    // the rest. Anything but a regular file is refused, and so is a spool
    // that another logger has open. notes tells of a damaged or oversized
    // file that was kept aside.
    bool open(const QString &path, qint64 cap, QString *error, QString *notes = nullptr);
    void close();
    bool isOpen() const { return m_log.isOpen(); }
    QString path() const { return m_path; }

    // topic must hold no tab or newline, payload no newline.
    Append append(const QByteArray &topic, const QByteArray &payload, qint64 *id = nullptr);

    // The oldest message not handed out since the last rewind().
    bool takeNext(Message *out);
    // Everything not acknowledged is handed out again, oldest first.
    void rewind();
    void acknowledge(qint64 id);

    // Writes buffered acknowledgements; data lines are written at once.
    void flushAcks();
    // Makes what was written survive a power loss (fdatasync).
    void sync();

    // Messages not acknowledged.
    qint64 pending() const;
    qint64 fileSize() const;
    qint64 cap() const { return m_cap; }
    QString lastError() const;

private:
    struct Slot {
        qint64 id;
        qint64 offset;
        quint32 length;
        bool acked;
    };
    void closeLocked();
    bool openLocked(const QString &path, QString *error);
    QString keepAside();
    qint64 sizeLocked() const { return m_log.sizeWithHeld(); }
    bool write(const QByteArray &line);
    void dropAckedFront();
    bool rewrite();
    bool readAt(const Slot &s, QByteArray *line) const;

    mutable std::mutex m_mutex;
    QString m_path;
    AppendLog m_log;
    qint64 m_cap = 0;
    qint64 m_liveBytes = 0; // bytes of lines not yet acknowledged
    qint64 m_liveCount = 0; // and their number
    qint64 m_nextId = 1;
    std::deque<Slot> m_slots; // ids ascending
    size_t m_cursor = 0;      // first slot not handed out
    // The lines appended last and not yet handed out, at most FreshLines:
    // the messages of a bus cycle go out without being read back.
    static constexpr size_t FreshLines = 64;
    struct Fresh {
        qint64 id;
        QByteArray line;
    };
    std::deque<Fresh> m_fresh; // ids ascending
    QString m_lastError;
};
