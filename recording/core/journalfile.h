#pragma once

#include "recording/core/appendlog.h"
#include "recording/core/bookrows.h"
#include "recording/core/journal.h"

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
    // With contents, the new file holds those bytes (a whole journal, header
    // first) instead of a header of its own.
    static std::unique_ptr<JournalFile> create(const QString &folder, const QString &stamp,
                                               QString *error,
                                               const QByteArray &contents = QByteArray());
    // Closes the file and so releases it; the file stays.
    ~JournalFile();
    JournalFile(const JournalFile &) = delete;
    JournalFile &operator=(const JournalFile &) = delete;

    // Writes the line; it survives the end of the process from here on, and
    // a power cut from sync() on. A line that cannot be written whole is
    // taken back, and nothing more is written after a failure, so the journal
    // keeps every earlier row intact.
    bool append(const ReadingRow &row);
    // Journal lines, whole, as append() writes them.
    bool appendLines(const QByteArray &lines);
    // Puts what append() wrote on the disk (fdatasync) unless it is there.
    bool sync();
    bool unsynced() const { return m_log.unsynced(); }
    // The same in two steps, for a sync by another thread than the writer's
    // without holding up the writer: beginSync() counts what was written as
    // flushed and gives the descriptor for syncData() (-1: nothing to do);
    // syncFailed() tells the journal that syncData() failed.
    int beginSync();
    void syncFailed(const QString &error, bool folderFault);
    bool failed() const { return m_failed; }
    // Why the last write or sync failed, and whether for a reason of the
    // folder (full, gone, read-only) rather than of this file.
    const QString &error() const { return m_error; }
    bool folderFault() const { return m_folderFault; }

    // Everything written and kept so far, header first, read back from the
    // file even when it no longer has a name.
    QByteArray contents() const;
    // The file is still in its folder under its name: neither removed nor
    // replaced, nor its folder.
    bool stillNamed() const;

    // The two-step save: says, on the disk, which finished file the workbook
    // is about to become.
    bool markCommit(const JournalCommit &commit);
    // Once the workbook has its name: removes the file, or where that cannot
    // be done, marks it done so that it is never rebuilt. True when removed.
    bool retire();
    // Deletes the file; for when its workbook is saved.
    bool remove();
    // Lets go of a file that another journal has taken over: one that still
    // has a name somewhere (its folder was moved) is marked done; nothing is
    // removed by name, since the name may now be another file's.
    void abandon();
    const QString &path() const { return m_log.path(); }
    const QString &stamp() const { return m_stamp; }

private:
    JournalFile() = default;
    bool writeLine(const QByteArray &line);
    void failWith();
    AppendLog m_log;
    QString m_stamp;
    QString m_error;
    bool m_folderFault = false;
    bool m_failed = false;
};

// A journal on its way from its writer, on one thread, to the save of its
// workbook, on another: given once every row before is written and flushed;
// null when there is none.
class JournalHandover
{
public:
    // Without a journal to wait for.
    JournalHandover() = default;
    static JournalHandover given(std::shared_ptr<JournalFile> journal);
    static JournalHandover promised();

    // By the writer, once.
    void give(std::shared_ptr<JournalFile> journal) const;
    // Waits until it is given.
    std::shared_ptr<JournalFile> take() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// A journal found on the disk, claimed for rebuilding its workbook.
class JournalClaim
{
public:
    enum class State {
        Claimed, // locked by us and still under its name
        InUse,   // locked by a running recording (of this or another instance)
        Gone,    // removed or replaced meanwhile
        Empty,   // locked by us, and empty: a start killed before its first line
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
    // Adds a line at the end of the claimed file and puts it on the disk.
    bool appendLine(const QByteArray &line);
    // Takes back what appendLine() added.
    bool restoreSize();
    // Gives the file the first of nameFor(1), nameFor(2), ... that is not
    // taken; the new name, or empty.
    QString setAside(const std::function<QString(int n)> &nameFor);

private:
    AppendLog m_log;
    QString m_path;
    qint64 m_claimedSize = 0;
    State m_state = State::Failed;
    QString m_error;
};
