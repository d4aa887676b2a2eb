#pragma once

#include "bookrows.h"

#include <QByteArray>
#include <QString>
#include <memory>

class JournalReader;

// The journal files on the disk. A journal is locked (flock) for as long as
// its owner has it open, so another running instance can tell a journal that
// is being written from one left behind, and leaves it alone.

// The journal of the open workbook, written by the recorder.
class JournalFile
{
public:
    // Creates journalFileName(stamp) in folder, or the next free " (n)" name,
    // with its header on the disk. Null, with *error set, when that fails.
    static std::unique_ptr<JournalFile> create(const QString &folder, const QString &stamp,
                                               QString *error);
    // Closes the file and so releases it; the file stays.
    ~JournalFile();
    JournalFile(const JournalFile &) = delete;
    JournalFile &operator=(const JournalFile &) = delete;

    // Writes the line; it survives the end of the process from here on, and
    // a power cut from sync() on. A line that cannot be written whole is
    // taken back, and nothing more is written after a failure, so the journal
    // keeps every earlier row intact.
    bool append(const ReadingRow &row);
    // Puts what append() wrote on the disk (fdatasync) unless it is there.
    bool sync();
    bool unsynced() const { return m_unsynced; }
    bool failed() const { return m_failed; }

    // Deletes the file; for when its workbook is saved.
    bool remove();
    const QString &path() const { return m_path; }

private:
    JournalFile(int fd, QString path, qint64 size);
    int m_fd;
    QString m_path;
    qint64 m_size;
    bool m_unsynced = false;
    bool m_failed = false;
};

// A journal found on the disk, claimed for rebuilding its workbook.
class JournalClaim
{
public:
    enum class State {
        Claimed, // locked by us and still under its name
        InUse,   // locked by a running recording (of this or another instance)
        Gone,    // removed or replaced meanwhile
        Failed,  // cannot be opened or read
    };
    explicit JournalClaim(const QString &path);
    ~JournalClaim();
    JournalClaim(const JournalClaim &) = delete;
    JournalClaim &operator=(const JournalClaim &) = delete;

    State state() const { return m_state; }
    const QString &error() const { return m_error; }

    // Reads the journal from its start through reader, no more than the
    // reader takes. False, with error() set, when the file cannot be read.
    bool read(JournalReader &reader);

    bool remove();
    // Gives the file the name `to` unless that is taken.
    bool renameTo(const QString &to);

private:
    int m_fd = -1;
    QString m_path;
    State m_state = State::Failed;
    QString m_error;
};
