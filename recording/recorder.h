#pragma once

#include "recording/core/spreadsheet.h"
#include "state/appstate.h"

#include <QDateTime>
#include <QObject>
#include <array>
#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QPushButton;
class JournalFile;
class JournalWriter;
class SaveQueue;
struct JournalEvent;
struct RecoveryReport;
struct SaveOutcome;

// The controls the recording reads and drives.
struct RecorderUi {
    QPushButton *Command1, *Command2;
    std::array<QLabel *, 3> AI_SHOW;
};

// The recording button and the workbook procedures of the window. Every row
// also goes to the open workbook's journal (JournalWriter), which goes once
// the workbook is saved. SaveWorkbook hands each workbook to the save queue
// and returns at once; the outcome comes back here, in the order the saves
// were made. A workbook whose save failed is kept by the queue, with all its
// rows and its journal, and tried again at every later save; RecordFlag is
// "1" while any is kept.
class Recorder : public QObject
{
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    // Connects Command2's clicked to Command2_Click. ui and vars must outlive
    // the recorder.
    Recorder(RecorderUi ui, FormVars &vars, MessageFn showMessage, QObject *parent = nullptr);
    // No save is cut short. Journals of workbooks still unsaved are closed
    // and stay on the disk.
    ~Recorder() override;

    void Command2_Click();
    void StartWorkbook();
    void AppendRow();
    void SaveWorkbook();

    // The open workbook's spreadsheet objects; null while none is open.
    SpreadsheetApp *xlApp() const { return m_open.app.get(); }
    Workbook *xlBook() const { return m_open.book; }
    Worksheet *xlSheet() const { return m_open.sheet; }

    // Start-up: rebuilds the workbooks of recordings that ended without a
    // save, and says in one message box what was recovered and where.
    void RecoverJournals();
    // Where recordings and their journals go: AppPath, and the documents
    // folder when AppPath cannot take a file.
    QStringList recordingFolders() const;

    // Shut-down, after its SaveWorkbook: waits for every save, then gives
    // the text to show at once: a workbook still unsaved, or the first one
    // that went to the documents folder without being told yet; empty when
    // there is nothing to say. Messages still queued are dropped, since the
    // window is about to go.
    QString finishSaves();
    // Blocks until every journal row and every save (and recovery) handed
    // off so far is done and its outcome applied here.
    void waitForSaves();

    // The open workbook, or any earlier one, is not on the disk yet; saves
    // still being written count.
    bool hasUnsaved() const;
    int unsavedCount() const;
    // Every unsaved workbook has a journal holding all its rows.
    bool journalsKept() const;
    // Files written by the saves so far, oldest first.
    const QStringList &savedFiles() const { return m_savedFiles; }
    // The open workbook's journal; empty when it has none.
    QString journalPath() const;

    // The local time used for stamps and rows.
    void setClock(Clock clock) { m_clock = std::move(clock); }

private:
    // A workbook with its objects, its name and its journal's handle.
    struct OpenBook {
        std::shared_ptr<SpreadsheetApp> app;
        Workbook *book = nullptr;
        Worksheet *sheet = nullptr;
        QString bookName;
        int journal = 0;
        // A workbook whose save failed, shown as the open one while the save
        // queue keeps it for the next try; it takes no rows.
        bool kept = false;
        bool isOpen() const { return bool(app); }
    };
    void handOff(OpenBook book);
    void saveDone(quint64 id, const SaveOutcome &outcome);
    void recovered(const RecoveryReport &report);
    void journalEvent(const JournalEvent &e);
    void showLater(const QString &text);

    RecorderUi m_ui;
    FormVars &m_vars;
    MessageFn m_showMessage;
    Clock m_clock;
    OpenBook m_open;
    // The open workbook as it went to the save under way, to show it again
    // when that save fails.
    OpenBook m_inSave;
    QStringList m_savedFiles;
    QString m_failedFolder;
    // The save of the open workbook still under way, so a failed one knows
    // whether to come back as the open workbook.
    quint64 m_openSave = 0;
    QString m_fallbackUntold;
    bool m_toldJournalFailed = false;
    bool m_toldJournalMoved = false;
    bool m_toldJournalReplaced = false;
    bool m_toldFallback = false;
    bool m_shuttingDown = false;

    // The writer goes last, so that saves still waiting for its journals
    // get them.
    std::unique_ptr<JournalWriter> m_journal;
    std::unique_ptr<SaveQueue> m_saves;
};
