#include "recording/recorder.h"
#include "recording/core/bookrows.h"
#include "recording/core/journalfile.h"
#include "recording/core/journalwriter.h"
#include "recording/core/recordformat.h"
#include "recording/core/recordmessages.h"
#include "recording/core/recovery.h"
#include "recording/core/savequeue.h"

#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QStandardPaths>

namespace
{
const QString One = QStringLiteral("1");
const QString Zero = QStringLiteral("0");

} // namespace

Recorder::Recorder(RecorderUi ui, FormVars &vars, MessageFn showMessage, QObject *parent)
    : QObject(parent), m_ui(ui), m_vars(vars), m_showMessage(std::move(showMessage)),
      m_clock([] { return QDateTime::currentDateTime(); }),
      m_journal(std::make_unique<JournalWriter>()), m_saves(std::make_unique<SaveQueue>())
{
    connect(m_ui.Command2, &QPushButton::clicked, this, &Recorder::Command2_Click);
    connect(m_journal.get(), &JournalWriter::told, this, &Recorder::journalEvent);
    connect(m_saves.get(), &SaveQueue::saved, this, &Recorder::saveDone);
    connect(m_saves.get(), &SaveQueue::recovered, this, &Recorder::recovered);
}

Recorder::~Recorder()
{
    waitForSaves();
}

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
            // Done as the save goes; one that fails turns this back to
            // "保 存" so the user can try again.
            if (!m_open.isOpen() && m_saves->keptCount() == 0) {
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
    if (m_open.isOpen())
        SaveWorkbook();
    m_ui.Command2->setText(Caption::Recording);
    m_open.app = SpreadsheetApp::create();
    m_vars.RecordFlag = One;
    m_open.app->setVisible(false);
    m_open.book = m_open.app->AddWorkbook();
    m_open.sheet = m_open.book->worksheets(1);
    m_vars.RowNo = QStringLiteral("2");
    writeHeaderRow(*m_open.sheet);
    m_ui.Command2->setEnabled(false);
    m_vars.BookName = bookStamp(m_clock());
    m_open.bookName = m_vars.BookName;
    m_openSave = 0;
    m_open.journal = m_journal->open({m_vars.AppPath, true}, m_vars.BookName);
}

void Recorder::AppendRow()
{
    if (m_ui.Command2->text() != Caption::Recording || !m_open.sheet || m_open.kept)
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
    writeReadingRow(*m_open.sheet, row);
    m_journal->append(m_open.journal, row);
    m_vars.RowNo = QString::number(n + 1);
    if (n == LastRow) {
        // Recording goes on at once; a full workbook whose save fails waits
        // for the next save.
        SaveWorkbook();
        StartWorkbook();
    }
}

void Recorder::SaveWorkbook()
{
    // Earlier workbooks first, as they were made; a kept one shown as open
    // is among them.
    if (m_open.kept)
        m_open = {};
    m_saves->retryKept();
    if (m_open.isOpen())
        handOff(std::exchange(m_open, OpenBook{}));
}

void Recorder::handOff(OpenBook book)
{
    SaveRequest request;
    // The sheet, kept alive by its application.
    request.rows = std::shared_ptr<const RowSource>(book.app, &book.app->ActiveWorkbook()->sheet());
    request.bookName = book.bookName;
    request.place = {m_vars.AppPath, true};
    // The journal comes from the writer once its rows are in.
    request.journal = m_journal->finish(book.journal);
    book.journal = 0;
    m_openSave = m_saves->save(std::move(request));
    m_inSave = std::move(book);
}

void Recorder::recovered(const RecoveryReport &report)
{
    showLater(recoveryMessage(report));
}

void Recorder::journalEvent(const JournalEvent &e)
{
    switch (e.kind) {
    case JournalEvent::Kind::Failed:
        if (!std::exchange(m_toldJournalFailed, true))
            showLater(RecordMsg::journalFailed(e.folder));
        break;
    case JournalEvent::Kind::Moved:
        if (!std::exchange(m_toldJournalMoved, true))
            showLater(RecordMsg::journalMoved(e.folder));
        break;
    case JournalEvent::Kind::Replaced:
        if (!std::exchange(m_toldJournalReplaced, true))
            showLater(RecordMsg::journalReplaced(e.folder));
        break;
    case JournalEvent::Kind::Resumed:
        break;
    case JournalEvent::Kind::Lagging:
        showLater(RecordMsg::journalLagging(JournalWriter::LagBoundMs / 1000, e.folder));
        break;
    }
}

void Recorder::saveDone(quint64 id, const SaveOutcome &outcome)
{
    OpenBook book = id == m_openSave ? std::exchange(m_inSave, OpenBook{}) : OpenBook{};
    if (outcome.saved) {
        if (!outcome.path.isEmpty())
            m_savedFiles << outcome.path;
        if (!outcome.path.isEmpty() && outcome.fallback && !m_toldFallback) {
            m_toldFallback = true;
            m_fallbackUntold = RecordMsg::savedElsewhere(outcome.folder);
            showLater(m_fallbackUntold);
        }
        return;
    }
    m_failedFolder = outcome.folder;
    // Still the open workbook when no other has been started since.
    if (book.isOpen() && !m_open.isOpen()) {
        book.kept = true;
        m_open = std::move(book);
    }
    if (m_shuttingDown)
        return;
    // As if the save had never left "保 存": kept for another try.
    m_vars.RecordFlag = One;
    if (m_ui.Command2->text() == Caption::Record)
        m_ui.Command2->setText(Caption::Save);
    showLater(RecordMsg::saveFailed(outcome.folder));
}

void Recorder::waitForSaves()
{
    m_journal->waitIdle();
    m_saves->drain();
}

bool Recorder::hasUnsaved() const
{
    return unsavedCount() > 0;
}

int Recorder::unsavedCount() const
{
    return m_saves->keptCount() + (m_open.isOpen() && !m_open.kept ? 1 : 0) +
           m_saves->pendingSaves();
}

bool Recorder::journalsKept() const
{
    if (m_open.isOpen() && !m_open.kept && !m_journal->kept(m_open.journal))
        return false;
    return m_saves->keptJournalsIntact();
}

QString Recorder::journalPath() const
{
    if (!m_open.isOpen() || m_open.kept)
        return {};
    return m_journal->path(m_open.journal);
}

QStringList Recorder::recordingFolders() const
{
    return {m_vars.AppPath, QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)};
}

void Recorder::RecoverJournals()
{
    // On the saving thread, so the window answers meanwhile; journals being
    // written here are locked, and recovery leaves them alone.
    m_saves->recover({recordingFolders()});
}

QString Recorder::finishSaves()
{
    m_shuttingDown = true;
    waitForSaves();
    QStringList say;
    // Told at once, as the window goes: a queued box would never show.
    if (!m_fallbackUntold.isEmpty())
        say << m_fallbackUntold;
    if (hasUnsaved())
        say << RecordMsg::unsavedAtExit(m_failedFolder, journalsKept());
    return say.join(QStringLiteral("\n\n"));
}

void Recorder::showLater(const QString &text)
{
    if (m_shuttingDown || text.isEmpty())
        return;
    // A message box ends its handler, so it waits until the saving one is done.
    QMetaObject::invokeMethod(
        this,
        [this, text] {
            if (text == m_fallbackUntold)
                m_fallbackUntold.clear();
            if (m_showMessage && !m_shuttingDown)
                m_showMessage(text);
        },
        Qt::QueuedConnection);
}
