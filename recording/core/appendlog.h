#pragma once

#include "recording/core/diskfiles.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <functional>

// A file that only grows by whole records: the one durable log under the
// journal and the broker's spool. It is locked for as long as it is open, so
// a second process is refused; it is never anything but a regular file of its
// own (no link, FIFO, folder or device is opened, nor waited on); a record
// that cannot be written whole is taken back, so the file stays record by
// record; a record cut short by a crash can be cut off; and a damaged file
// can be set aside under a name of its owner's choosing while its descriptor
// stays on it.
//
// How a record is marked is the owner's: the log only knows the byte each
// one ends with and the longest one there can be, so the owners' files stay
// exactly as they are.

struct LogFraming {
    char end = '\n';            // the last byte of every record, and of no other byte in it
    qsizetype maxRecord = 4096; // with its end; a longer run is damage
};

// When the bytes go to the file and when to the disk.
struct FlushPolicy {
    // Records given to hold() wait in memory until this many bytes are held,
    // or until the next append(), flush() or sync(): for records whose loss
    // at a crash costs little.
    qsizetype holdBytes = 0;
    // Each append() is on the disk (fdatasync) before it returns; otherwise
    // only sync() puts it there.
    bool syncEach = false;
};

struct AppendLogOptions {
    enum class Create {
        Never,  // only an existing file
        New,    // only a new one: a name taken is refused (Taken)
        Always, // the file there, or a new one
    };
    // How messages name the log ("the spool"); without it they give the
    // system's error alone.
    QString what;
    // Said after "is in use" when another process holds the lock.
    QString busyAdvice;
    Create create = Create::Always;
    bool readOnly = false;
    bool waitForLock = false;
    int permissions = 0666; // of a new file, less the umask
    // A run of bytes after the last whole record is cut off at open.
    bool cutTornTail = false;
    LogFraming framing;
    FlushPolicy flush;
};

class AppendLog
{
public:
    enum class Opened {
        Ok,
        Missing,    // Create::Never and no such file
        Taken,      // Create::New and the name is taken
        Busy,       // another process holds it
        NotRegular, // a link, FIFO, folder or device has the name
        Replaced,   // the name went to another file while this one was being locked
        Failed,
    };

    AppendLog() = default;
    // Closes as close() does.
    ~AppendLog();
    AppendLog(const AppendLog &) = delete;
    AppendLog &operator=(const AppendLog &) = delete;

    // error: a sentence for the user, for anything but Ok.
    Opened open(const QString &path, const AppendLogOptions &options, QString *error);
    // Writes what is held and puts it on the disk, then lets the file go.
    void close();
    // Lets the file go as it is, without writing what is held.
    void release();
    bool isOpen() const { return m_fd >= 0; }
    const QString &path() const { return m_path; }
    // The bytes in the file, and with what is held.
    qint64 size() const { return m_size; }
    qint64 sizeWithHeld() const { return m_size + m_held.size(); }
    // Bytes cut off at open as a record cut short.
    qint64 tornBytes() const { return m_torn; }

    // Writes the record whole at the end (after what is held), or takes back
    // what of it was written and returns false.
    bool append(QByteArrayView record);
    // Keeps the record to be written with the next ones, by the policy.
    void hold(QByteArrayView record);
    // Writes what is held; what cannot be written is dropped.
    bool flush();
    // Puts everything written on the disk, unless it is there.
    bool sync();
    bool unsynced() const { return m_unsynced; }
    // For a sync outside the owner's lock: counts everything written as on
    // the disk and gives the descriptor to pass to syncData(); -1 when there
    // is nothing to sync. What is held stays held.
    int takeSync();
    // Why the last write or sync failed, and whether for a reason of the
    // folder (full, gone, read-only) rather than of the file.
    const QString &error() const { return m_error; }
    bool folderFault() const { return m_folderFault; }

    // Cuts the file back to size bytes, dropping what is held.
    bool truncate(qint64 size);
    // size bytes from at, all of them or false.
    bool read(qint64 at, qint64 size, QByteArray *into) const;
    // The whole file as written, read back even once it has no name.
    QByteArray contents() const;

    // Reads the file from its start, a record at a time, holding no more
    // than one record's bound: take(record, offset) for each whole record,
    // overlong(offset) for each run past the bound (skipped to its end).
    struct Scan {
        qint64 goodEnd = 0;        // the end of the last whole record or overlong run
        qint64 tornBytes = 0;      // bytes after it
        bool tornOverlong = false; // and they are past the bound already
        bool ok = true;            // false: a read failed, error() says why
    };
    Scan scan(const std::function<void(QByteArrayView record, qint64 at)> &take,
              const std::function<void(qint64 at)> &overlong = {});
    // The torn tail scan() found, cut off.
    bool cutTornTail(const Scan &found);

    // The file is still in its folder under its name: neither removed nor
    // replaced, nor its folder.
    bool stillNamed() const;
    // Gives the file the first of nameFor(1), nameFor(2), ... that nothing
    // has; the descriptor stays on it, path() keeps the old name. The new
    // name, or empty when none could be had.
    QString setAside(const std::function<QString(int n)> &nameFor);
    // Removes the name while the file is still locked, so nobody takes it in
    // between, and lets the file go.
    bool remove();
    // Puts fresh's file under this log's name in one step and goes on with
    // it, this log's old file let go: a reader finds the old or the new.
    bool replaceWith(AppendLog &fresh);
    int descriptor() const { return m_fd; }

private:
    QString message(const char *doing) const;
    void failed();
    bool writeRaw(QByteArrayView bytes);

    int m_fd = -1;
    QString m_path;
    AppendLogOptions m_options;
    qint64 m_size = 0;
    qint64 m_torn = 0;
    QByteArray m_held;
    QString m_error;
    mutable FileIdentity m_identity;
    bool m_unsynced = false;
    bool m_folderFault = false;
};
