#include "recorder.h"
#include "bookrows.h"
#include "journalfile.h"
#include "recordformat.h"
#include "recordmessages.h"
#include "recovery.h"

#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QMutexLocker>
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

// A workbook on its way to the disk. The saving thread reads app, appPath
// and bookName and fills in the outcome; everything else stays with this
// thread.
struct Recorder::SaveJob {
    std::unique_ptr<SpreadsheetApp> app;
    QString bookName;
    std::unique_ptr<JournalFile> journal;
    QString appPath;
    quint64 generation = 0; // of the open workbook it was; 0 for an earlier one
    bool saved = false;
    QString path, folder;
    bool fallback = false;
};

Recorder::Recorder(RecorderUi ui, FormVars &vars, MessageFn showMessage, QObject *parent)
    : QObject(parent), m_ui(ui), m_vars(vars), m_showMessage(std::move(showMessage)),
      m_clock([] { return QDateTime::currentDateTime(); }), m_syncTimer(new QTimer(this))
{
    connect(m_ui.Command2, &QPushButton::clicked, this, &Recorder::Command2_Click);
    m_syncTimer->setSingleShot(true);
    connect(m_syncTimer, &QTimer::timeout, this, [this] { syncJournal(true); });
    m_pool.setMaxThreadCount(1);
}

// No save is cut short. Journals of workbooks still unsaved are closed and
// stay on the disk; the controls may be gone already.
Recorder::~Recorder()
{
    m_closing = true;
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
            if (!xlApp && m_unsaved.empty()) {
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
    if (xlApp)
        SaveWorkbook();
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
    ++m_generation;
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
        // Recording goes on at once; a full workbook whose save fails waits
        // for the next save.
        SaveWorkbook();
        StartWorkbook();
    }
}

void Recorder::SaveWorkbook()
{
    // Earlier workbooks first, as they were made.
    std::vector<Unsaved> earlier = std::move(m_unsaved);
    m_unsaved.clear();
    for (Unsaved &book : earlier)
        handOff(std::move(book), false);
    if (xlApp) {
        handOff({std::move(xlApp), m_vars.BookName, std::move(m_journal)}, true);
        release();
    }
}

void Recorder::handOff(Unsaved book, bool open)
{
    auto job = std::make_shared<SaveJob>();
    job->app = std::move(book.app);
    job->bookName = book.bookName;
    job->journal = std::move(book.journal);
    job->appPath = m_vars.AppPath;
    job->generation = open ? m_generation : 0;
    ++m_savesInFlight;
    inBackground([this, job]() -> Done {
        const FolderChoice choice = chooseFolder(job->appPath);
        job->folder = choice.folder;
        job->fallback = choice.fallback;
        if (!choice.usable)
            return [this, job] { saveDone(*job); };
        if (const Workbook *wb = job->app->ActiveWorkbook()) {
            const SaveResult result = wb->SaveAs(choice.folder + u'/' + job->bookName);
            if (!result.ok)
                return [this, job] { saveDone(*job); };
            job->path = result.path;
        }
        job->saved = true;
        // Freed here rather than on the window's thread: a full workbook
        // takes a while.
        job->app.reset();
        return [this, job] { saveDone(*job); };
    });
}

void Recorder::saveDone(SaveJob &job)
{
    --m_savesInFlight;
    if (job.saved) {
        if (!job.path.isEmpty())
            m_savedFiles << job.path;
        // Only now is the journal no longer needed.
        if (job.journal)
            job.journal->remove();
        if (!job.path.isEmpty() && job.fallback && !m_toldFallback) {
            m_toldFallback = true;
            showLater(RecordMsg::savedElsewhere(job.folder));
        }
        return;
    }
    m_failedFolder = job.folder;
    if (job.journal)
        job.journal->sync();
    // Still the open workbook when no other has been started since.
    if (job.generation == m_generation && !xlApp) {
        xlApp = std::move(job.app);
        xlBook = xlApp->ActiveWorkbook();
        xlSheet = xlBook ? xlBook->worksheets(1) : nullptr;
        m_journal = std::move(job.journal);
    } else {
        m_unsaved.push_back({std::move(job.app), job.bookName, std::move(job.journal)});
    }
    if (m_closing)
        return;
    // As if the save had never left "保 存": kept for another try.
    m_vars.RecordFlag = One;
    if (m_ui.Command2->text() == Caption::Record)
        m_ui.Command2->setText(Caption::Save);
    showLater(RecordMsg::saveFailed(job.folder));
}

void Recorder::inBackground(std::function<Done()> work)
{
    ++m_jobsInFlight;
    m_pool.start([this, work = std::move(work)] {
        Done done = work();
        {
            const QMutexLocker lock(&m_doneLock);
            // The analyzer loses `this` inside the pool's task; it is the
            // recorder, which waits for its pool before it goes.
            m_done.push_back(std::move(done)); // NOLINT(clang-analyzer-core.CallAndMessage)
        }
        QMetaObject::invokeMethod(this, &Recorder::applyDone, Qt::QueuedConnection);
    });
}

void Recorder::applyDone()
{
    std::vector<Done> done;
    {
        const QMutexLocker lock(&m_doneLock);
        done.swap(m_done);
    }
    for (Done &d : done) {
        --m_jobsInFlight;
        d();
    }
}

void Recorder::waitForSaves()
{
    while (m_jobsInFlight > 0) {
        m_pool.waitForDone();
        applyDone();
    }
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
    // On the saving thread, so the window answers meanwhile; journals being
    // written here are locked, and recovery leaves them alone.
    inBackground([this, folders = recordingFolders()]() -> Done {
        const QString text = recoveryMessage(recoverJournals(folders));
        return [this, text] {
            if (!text.isEmpty())
                showLater(text);
        };
    });
}

QString Recorder::finishSaves()
{
    m_closing = true;
    waitForSaves();
    if (!hasUnsaved())
        return {};
    return RecordMsg::unsavedAtExit(m_failedFolder, journalsKept());
}

void Recorder::showLater(const QString &text)
{
    if (m_closing)
        return;
    // A message box ends its handler, so it waits until the saving one is done.
    QMetaObject::invokeMethod(
        this,
        [this, text] {
            if (m_showMessage && !m_closing)
                m_showMessage(text);
        },
        Qt::QueuedConnection);
}
