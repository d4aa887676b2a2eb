#pragma once

#include "recording/core/bookrows.h"
#include "recording/core/journalfile.h"
#include "recording/core/recordformat.h"
#include "recording/core/workerthread.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <deque>
#include <map>
#include <memory>

// When the rows go to the disk: rows closer together than syncSpacingMs share
// one flush, which follows within that time. The window flushes each reading
// (its readings are 500 ms apart); a bus of many modules flushes all its
// journals together about once a second.
struct JournalPolicy {
    int syncSpacingMs = 100;
};

// Something about a journal its owner should be told, once.
struct JournalEvent {
    enum class Kind {
        Failed,   // no journal can be kept; the recording goes on in memory
        Moved,    // the journal went to the documents folder
        Replaced, // its file was removed or replaced and is written anew
        Resumed,  // a journal takes the rows again after Failed, every one of them
        Lagging,  // flushes fall further behind than LagBoundMs
    };
    Kind kind = Kind::Failed;
    int book = 0;   // the handle; 0 for Lagging
    QString folder; // where the journal is, or the folder that failed
    QString path;   // the journal's file, when there is one
    QString error;  // why, for Failed, when known
};

// The journals of open workbooks. A row is written into its journal on the
// caller's thread as it is given, so it is in the file before the caller goes
// on and outlives the process from there; the disk is waited for on a thread
// of its own (the flushes, and everything a journal in trouble needs), so a
// slow disk never holds up the caller beyond the write itself. Each workbook
// has a handle: the window holds one, the logger one per module. A journal
// goes where the recording's place puts it: its folder, or, by the window's
// rule, the documents folder when the folder cannot take it or stops taking
// it. A journal whose file is removed or replaced (with its folder, say) is
// written anew with every row at the next flush. Rows that no journal could
// take are kept and go into the next journal that can be written, tried with
// each row, so a folder that has space again takes the journal back with
// every row. Each of these moves, a journal that cannot be kept at all, and a
// flush falling further behind than a few seconds are told once, through
// told().
class JournalWriter : public QObject
{
    Q_OBJECT
public:
    // Rows waiting longer than this for their flush are told about.
    static constexpr int LagBoundMs = 3000;

    explicit JournalWriter(JournalPolicy policy = {}, QObject *parent = nullptr);
    // Writes and flushes what it was given, then stops; the files stay.
    ~JournalWriter() override;

    // The journal of a new workbook named stamp; a handle above 0.
    int open(const RecordingPlace &place, const QString &stamp);
    void append(int book, const ReadingRow &row);
    // Hands the journal over once every row given so far is on the disk;
    // the handle is done with.
    JournalHandover finish(int book);

    // These wait until the writer has written everything given so far; this
    // one also flushes it.
    void waitIdle();
    // The journal's file; empty without one.
    QString path(int book);
    // There is a journal, and it holds every row given.
    bool kept(int book);

signals:
    void told(const JournalEvent &e);

private:
    class Worker;
    struct Lane;
    struct Given;
    void flushed(quint64 upTo);

    std::map<int, std::shared_ptr<Lane>> m_lanes;
    std::shared_ptr<Given> m_shared;
    int m_lastBook = 0;
    quint64 m_given = 0;
    // When each row not yet flushed was given, oldest first.
    std::deque<std::pair<quint64, qint64>> m_waiting;
    QElapsedTimer m_clock;
    QString m_folder;
    bool m_toldLag = false;
    WorkerThread<Worker> m_worker; // last: stopped before the rest goes
};
