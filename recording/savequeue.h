#pragma once

#include "recording/journalfile.h"
#include "recording/recovery.h"
#include "recording/spreadsheet.h"

#include <QObject>
#include <QStringList>
#include <QThread>
#include <memory>

// A workbook to save, or the start-up recovery of the folders' journals.
struct SaveRequest {
    std::shared_ptr<SpreadsheetApp> app;
    QString bookName;
    // The recording's folder: the documents folder is used when this one
    // cannot take the workbook.
    QString appPath;
    JournalHandover journal; // may be empty
    // Not empty: recover the journals left behind here instead.
    QStringList recoverFolders;
};

struct SaveOutcome {
    bool saved = false;
    QString bookName;
    QString path;          // the file written
    QString folder;        // where it went, or the folder that failed
    bool fallback = false; // folder is the documents folder, not appPath
    // Given back when the save failed, to be kept for another try.
    std::shared_ptr<SpreadsheetApp> app;
    std::shared_ptr<JournalFile> journal;
    bool wasRecovery = false;
    RecoveryReport recovery;
};

// Saves one at a time on a thread of its own, in the order asked; the
// outcome of each comes back on the asking thread. A saved workbook's journal
// goes with the save, as one step (see saveCommitted()); a failed one's comes
// back with it.
class SaveQueue : public QObject
{
    Q_OBJECT
public:
    explicit SaveQueue(QObject *parent = nullptr);
    // Drains first: no save is cut short.
    ~SaveQueue() override;

    quint64 save(SaveRequest request);
    // Blocks until every save asked so far is done and its saved() emitted.
    void drain();
    int pending() const { return m_pending; }

signals:
    void saved(quint64 id, const SaveOutcome &outcome);

private:
    class Worker;
    void deliver(quint64 id, const SaveOutcome &outcome);

    QThread m_thread;
    Worker *m_worker;
    quint64 m_lastId = 0;
    int m_pending = 0;
};
