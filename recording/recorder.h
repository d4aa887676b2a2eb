#pragma once

#include "appstate.h"
#include "spreadsheet.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QThreadPool>
#include <array>
#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QPushButton;
class QTimer;
class JournalFile;

// The controls the recording reads and drives.
struct RecorderUi {
    QPushButton *Command1, *Command2;
    std::array<QLabel *, 3> AI_SHOW;
};

// The recording button and the workbook procedures of the window. Every row
// also goes to the open workbook's journal, which is removed once the
// workbook is saved. SaveWorkbook hands each workbook to a saving thread and
// returns at once; the outcome comes back to this thread, in the order the
// saves were made. A workbook whose save failed is kept, with all its rows
// and its journal, and tried again at every later save; RecordFlag is "1"
// while any is kept.
class Recorder : public QObject
{
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    // Connects Command2's clicked to Command2_Click.
    Recorder(RecorderUi ui, FormVars &vars, MessageFn showMessage, QObject *parent = nullptr);
    ~Recorder() override;

    void Command2_Click();
    void StartWorkbook();
    void AppendRow();
    void SaveWorkbook();

    // Start-up: rebuilds the workbooks of recordings that ended without a
    // save, and says in one message box what was recovered and where.
    void RecoverJournals();
    // Where recordings and their journals go: AppPath, and the documents
    // folder when AppPath cannot take a file.
    QStringList recordingFolders() const;

    // Shut-down, after its SaveWorkbook: waits for every save, then gives
    // the text to show at once when a workbook is still unsaved, empty
    // otherwise. Messages still queued are dropped, since the window is about
    // to go.
    QString finishSaves();
    // Blocks until every save (and recovery) handed off so far is done and
    // its outcome applied here.
    void waitForSaves();

    // The open workbook, or any earlier one, is not on the disk yet; saves
    // still being written count.
    bool hasUnsaved() const { return xlApp || !m_unsaved.empty() || m_savesInFlight > 0; }
    int unsavedCount() const { return int(m_unsaved.size()) + (xlApp ? 1 : 0) + m_savesInFlight; }
    // Every unsaved workbook has a journal holding all its rows.
    bool journalsKept() const;
    // Files written by the saves so far, oldest first.
    const QStringList &savedFiles() const { return m_savedFiles; }
    // The open workbook's journal; empty when it has none.
    QString journalPath() const;

    // The local time used for stamps and rows.
    void setClock(Clock clock) { m_clock = std::move(clock); }

    std::unique_ptr<SpreadsheetApp> xlApp;
    Workbook *xlBook = nullptr;
    Worksheet *xlSheet = nullptr;

private:
    struct Unsaved {
        std::unique_ptr<SpreadsheetApp> app;
        QString bookName;
        std::unique_ptr<JournalFile> journal;
    };
    struct SaveJob;
    using Done = std::function<void()>;
    void handOff(Unsaved book, bool open);
    void saveDone(SaveJob &job);
    // work runs on the saving thread; what it returns runs here.
    void inBackground(std::function<Done()> work);
    void applyDone();
    void openJournal();
    void syncJournal(bool now);
    void journalFailed(const QString &folder);
    void release();
    void showLater(const QString &text);

    RecorderUi m_ui;
    FormVars &m_vars;
    MessageFn m_showMessage;
    Clock m_clock;
    std::unique_ptr<JournalFile> m_journal;
    QTimer *m_syncTimer;
    QElapsedTimer m_sinceSync;
    std::vector<Unsaved> m_unsaved;
    QStringList m_savedFiles;
    QString m_failedFolder;
    // StartWorkbook counts up, so a failed save knows whether its workbook
    // is still the open one.
    quint64 m_generation = 0;
    int m_savesInFlight = 0;
    int m_jobsInFlight = 0;
    bool m_toldFallback = false;
    bool m_toldJournal = false;
    bool m_closing = false;

    // One thread, so saves finish in the order they were made.
    QThreadPool m_pool;
    QMutex m_doneLock;
    std::vector<Done> m_done;
};
