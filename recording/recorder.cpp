#include "recording/recorder.h"
#include "recording/bookrows.h"
#include "recording/journalfile.h"
#include "recording/journalwriter.h"
#include "recording/recordformat.h"
#include "recording/recordmessages.h"
#include "recording/recovery.h"
#include "recording/savequeue.h"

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
    connect(m_journal.get(), &JournalWriter::message, this, &Recorder::showLater);
    connect(m_saves.get(), &SaveQueue::saved, this, &Recorder::saveDone);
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
            if (!m_open.isOpen() && m_unsaved.empty()) {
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
    m_journal->start(m_vars.AppPath, m_vars.BookName);
}

void Recorder::AppendRow()
{
    if (m_ui.Command2->text() != Caption::Recording || !m_open.sheet)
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
    // A workbook given back by a failed save has its journal closed already.
    if (!m_open.journal)
        m_journal->append(row);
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
    // Earlier workbooks first, as they were made.
    std::vector<OpenBook> earlier = std::move(m_unsaved);
    m_unsaved.clear();
    for (OpenBook &book : earlier)
        handOff(std::move(book), false);
    if (m_open.isOpen())
        handOff(std::exchange(m_open, OpenBook{}), true);
}

void Recorder::handOff(OpenBook book, bool open)
{
    SaveRequest request;
    request.app = std::move(book.app);
    request.bookName = book.bookName;
    request.appPath = m_vars.AppPath;
    // The open workbook's journal comes from the writer once its rows are in.
    request.journal = open && !book.journal ? m_journal->finish()
                                            : JournalHandover::given(std::move(book.journal));
    const quint64 id = m_saves->save(std::move(request));
    ++m_savesInFlight;
    if (open)
        m_openSave = id;
}

void Recorder::saveDone(quint64 id, const SaveOutcome &outcome)
{
    if (outcome.wasRecovery) {
        showLater(recoveryMessage(outcome.recovery));
        return;
    }
    --m_savesInFlight;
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
    OpenBook book;
    book.app = outcome.app;
    book.book = book.app ? book.app->ActiveWorkbook() : nullptr;
    book.sheet = book.book ? book.book->worksheets(1) : nullptr;
    book.journal = outcome.journal;
    book.bookName = outcome.bookName;
    // Still the open workbook when no other has been started since.
    if (id == m_openSave && !m_open.isOpen()) {
        m_open = std::move(book);
    } else {
        m_unsaved.push_back(std::move(book));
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
    return m_open.isOpen() || !m_unsaved.empty() || m_savesInFlight > 0;
}

int Recorder::unsavedCount() const
{
    return int(m_unsaved.size()) + (m_open.isOpen() ? 1 : 0) + m_savesInFlight;
}

bool Recorder::journalsKept() const
{
    const auto kept = [](const std::shared_ptr<JournalFile> &j) { return j && !j->failed(); };
    if (m_open.isOpen() && !(m_open.journal ? kept(m_open.journal) : m_journal->kept()))
        return false;
    for (const OpenBook &u : m_unsaved)
        if (!kept(u.journal))
            return false;
    return true;
}

QString Recorder::journalPath() const
{
    if (!m_open.isOpen())
        return {};
    return m_open.journal ? m_open.journal->path() : m_journal->path();
}

QStringList Recorder::recordingFolders() const
{
    return {m_vars.AppPath, QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)};
}

void Recorder::RecoverJournals()
{
    // On the saving thread, so the window answers meanwhile; journals being
    // written here are locked, and recovery leaves them alone.
    SaveRequest request;
    request.recoverFolders = recordingFolders();
    m_saves->save(std::move(request));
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
