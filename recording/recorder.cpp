#include "recorder.h"
#include "bookrows.h"
#include "journalfile.h"
#include "recordformat.h"
#include "recordmessages.h"
#include "recovery.h"

#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>

namespace
{
const QString One = QStringLiteral("1");
const QString Zero = QStringLiteral("0");
// Readings come every 500 ms, and each is put on the disk at once. Rows that
// come faster share a sync, which follows within this time.
constexpr int SyncSpacingMs = 100;
} // namespace

Recorder::Recorder(RecorderUi ui, FormVars &vars, MessageFn showMessage, QObject *parent)
    : QObject(parent), m_ui(ui), m_vars(vars), m_showMessage(std::move(showMessage)),
      m_clock([] { return QDateTime::currentDateTime(); }), m_syncTimer(new QTimer(this))
{
    connect(m_ui.Command2, &QPushButton::clicked, this, &Recorder::Command2_Click);
    m_syncTimer->setSingleShot(true);
    connect(m_syncTimer, &QTimer::timeout, this, [this] { syncJournal(true); });
}

// Journals of unsaved workbooks are closed and stay on the disk.
Recorder::~Recorder() = default;

void Recorder::Command2_Click()
{
    if (m_ui.Command1->text() != Caption::PortOpen) {
        m_ui.Command2->setText(Caption::Record);
        m_showMessage(Msg::OpenPortFirst);
        return;
    }
    if (m_ui.Command2->text() != Caption::Record) {
        if (m_vars.RecordFlag == One) {
            SaveWorkbook();
            // A failed save keeps "保 存" so the user can try again.
            if (!hasUnsaved()) {
                m_ui.Command2->setText(Caption::Record);
                m_vars.RecordFlag = Zero;
            }
        }
        return;
    }
    StartWorkbook();
}

void Recorder::StartWorkbook()
{
    // A workbook left open by "保 存" without a port is saved, not dropped.
    if (xlApp) {
        SaveWorkbook();
        if (xlApp)
            keepOpenWorkbook();
    }
    m_ui.Command2->setText(Caption::Recording);
    xlApp = SpreadsheetApp::create();
    m_vars.RecordFlag = One;
    xlApp->setVisible(false);
    xlBook = xlApp->AddWorkbook();
    xlSheet = xlBook->worksheets(1);
    m_vars.RowNo = QStringLiteral("2");
    writeHeaderRow(*xlSheet);
    m_ui.Command2->setEnabled(false);
    m_vars.BookName = bookStamp(m_clock());
    openJournal();
}

void Recorder::AppendRow()
{
    if (m_ui.Command2->text() != Caption::Recording || !xlSheet)
        return;
    const int n = m_vars.RowNo.toInt();
    // The labels were formatted in the default locale just before this call.
    const QString point = QLocale().decimalPoint();
    // Date and time come from one reading of the clock, so a row written at
    // midnight cannot pair one day's date with the next day's time.
    const ReadingRow row{
        n - 1,
        localStamp(m_clock()),
        {m_ui.AI_SHOW[0]->text(), m_ui.AI_SHOW[1]->text(), m_ui.AI_SHOW[2]->text()},
        point.size() == 1 ? point[0] : QChar(u'.')};
    writeReadingRow(*xlSheet, row);
    if (m_journal && !m_journal->failed()) {
        if (m_journal->append(row))
            syncJournal(false);
        else
            journalFailed(QFileInfo(m_journal->path()).absolutePath());
    }
    m_vars.RowNo = QString::number(n + 1);
    if (n == LastRow) {
        SaveWorkbook();
        // Recording goes on; a full workbook that could not be saved waits
        // for the next save.
        if (xlApp)
            keepOpenWorkbook();
        StartWorkbook();
    }
}

void Recorder::SaveWorkbook()
{
    bool failed = false;
    for (auto it = m_unsaved.begin(); it != m_unsaved.end();) {
        if (saveBook(*it, &m_failedFolder) == Outcome::Saved) {
            it = m_unsaved.erase(it);
        } else {
            failed = true;
            ++it;
        }
    }
    if (xlApp) {
        Unsaved open{std::move(xlApp), m_vars.BookName, std::move(m_journal)};
        if (saveBook(open, &m_failedFolder) == Outcome::Saved) {
            release();
        } else {
            failed = true;
            xlApp = std::move(open.app);
            m_journal = std::move(open.journal);
        }
    }
    if (failed)
        showLater(RecordMsg::saveFailed(m_failedFolder));
}

Recorder::Outcome Recorder::saveBook(Unsaved &book, QString *failedFolder)
{
    const FolderChoice choice = chooseFolder(m_vars.AppPath);
    if (!choice.usable) {
        *failedFolder = choice.folder;
        return Outcome::Failed;
    }
    if (Workbook *wb = book.app->ActiveWorkbook()) {
        const SaveResult result = wb->SaveAs(choice.folder + u'/' + book.bookName);
        if (!result.ok) {
            *failedFolder = choice.folder;
            return Outcome::Failed;
        }
        book.app->CloseActiveWorkbook();
        m_savedFiles << result.path;
        if (choice.fallback && !m_toldFallback) {
            m_toldFallback = true;
            showLater(RecordMsg::savedElsewhere(choice.folder));
        }
    }
    // Only now is the journal no longer needed.
    if (book.journal)
        book.journal->remove();
    book.journal.reset();
    return Outcome::Saved;
}

void Recorder::openJournal()
{
    const FolderChoice choice = chooseFolder(m_vars.AppPath);
    QString error;
    if (choice.usable)
        m_journal = JournalFile::create(choice.folder, m_vars.BookName, &error);
    if (!m_journal)
        journalFailed(choice.folder);
}

void Recorder::syncJournal(bool now)
{
    if (!m_journal || !m_journal->unsynced())
        return;
    if (!now && m_sinceSync.isValid() && m_sinceSync.elapsed() < SyncSpacingMs) {
        if (!m_syncTimer->isActive())
            m_syncTimer->start(int(SyncSpacingMs - m_sinceSync.elapsed()));
        return;
    }
    m_sinceSync.start();
    if (!m_journal->sync())
        journalFailed(QFileInfo(m_journal->path()).absolutePath());
}

void Recorder::journalFailed(const QString &folder)
{
    // Once is enough: the recording itself goes on in memory.
    if (m_toldJournal)
        return;
    m_toldJournal = true;
    showLater(RecordMsg::journalFailed(folder));
}

void Recorder::keepOpenWorkbook()
{
    syncJournal(true);
    m_unsaved.push_back({std::move(xlApp), m_vars.BookName, std::move(m_journal)});
    release();
}

void Recorder::release()
{
    xlApp.reset();
    xlBook = nullptr;
    xlSheet = nullptr;
    m_journal.reset();
}

bool Recorder::journalsKept() const
{
    const auto kept = [](const std::unique_ptr<JournalFile> &j) { return j && !j->failed(); };
    if (xlApp && !kept(m_journal))
        return false;
    for (const Unsaved &u : m_unsaved)
        if (!kept(u.journal))
            return false;
    return true;
}

QString Recorder::journalPath() const
{
    return m_journal ? m_journal->path() : QString();
}

QStringList Recorder::recordingFolders() const
{
    return {m_vars.AppPath, QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)};
}

void Recorder::RecoverJournals()
{
    const QString text = recoveryMessage(recoverJournals(recordingFolders()));
    if (!text.isEmpty() && m_showMessage)
        m_showMessage(text);
}

QString Recorder::finishSaves()
{
    m_closing = true;
    if (!hasUnsaved())
        return {};
    return RecordMsg::unsavedAtExit(m_failedFolder, journalsKept());
}

void Recorder::showLater(const QString &text)
{
    // A message box ends its handler, so it waits until the saving one is done.
    QMetaObject::invokeMethod(
        this,
        [this, text] {
            if (m_showMessage && !m_closing)
                m_showMessage(text);
        },
        Qt::QueuedConnection);
}
