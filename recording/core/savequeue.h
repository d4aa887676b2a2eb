#pragma once

#include "recording/core/journalfile.h"
#include "recording/core/recordformat.h"
#include "recording/core/recovery.h"
#include "recording/core/sheetmodel.h"
#include "recording/core/workerthread.h"

#include <QObject>
#include <QStringList>
#include <memory>
#include <vector>

// A workbook to save: its rows, from whoever keeps them, its name, where it
// goes, and its journal.
struct SaveRequest {
    std::shared_ptr<const RowSource> rows;
    QString bookName;
    RecordingPlace place;
    JournalHandover journal; // may be empty
    int tag = 0;             // the asker's own, given back with the outcome
};

struct SaveOutcome {
    bool saved = false;
    QString bookName;
    QString path;          // the file written
    QString folder;        // where it went, or the folder that failed
    bool fallback = false; // folder is the documents folder, not the place's
    QString error;         // why not, when the save failed
    int readings = 0;      // rows below the header
    int tag = 0;
};

// The start-up recovery of the journals left behind in these folders.
struct RecoveryRequest {
    QStringList folders;
};

// Saves one at a time on a thread of its own, in the order asked; the
// outcome of each comes back on the asking thread in the same order. Every
// save is the two-step commit with the workbook's journal (saveCommitted()):
// the journal goes once the workbook has its name. A save that fails is kept
// here, rows and journal, and is made again before the next save asked for,
// or at retryKept().
class SaveQueue : public QObject
{
    Q_OBJECT
public:
    explicit SaveQueue(QObject *parent = nullptr);
    // Drains first: no save is cut short.
    ~SaveQueue() override;

    // The id comes back with the outcome, and stays the same when a kept
    // save is made again.
    quint64 save(SaveRequest request);
    void recover(RecoveryRequest request);
    // Makes the kept saves again, oldest first.
    void retryKept();
    // Blocks until every save asked so far is done and its outcome emitted.
    void drain();
    // Saves asked for and not done yet, retries included.
    int pendingSaves() const { return m_pendingSaves; }
    // Failed saves waiting for another try.
    int keptCount() const { return int(m_kept.size()); }
    // Every kept save still has a journal holding all its rows.
    bool keptJournalsIntact() const;

signals:
    void saved(quint64 id, const SaveOutcome &outcome);
    void recovered(const RecoveryReport &report);

private:
    class Worker;
    struct Kept {
        quint64 id;
        SaveRequest request;
        std::shared_ptr<JournalFile> journal;
    };
    void post(quint64 id, SaveRequest request);
    void deliver(quint64 id, const SaveOutcome &outcome, SaveRequest request,
                 std::shared_ptr<JournalFile> journal);
    void deliverRecovery(const RecoveryReport &report);

    std::vector<Kept> m_kept;
    quint64 m_lastId = 0;
    int m_pending = 0; // saves and recoveries
    int m_pendingSaves = 0;
    WorkerThread<Worker> m_worker; // last: stopped before the rest goes
};
