#include "recording/journalwriter.h"
#include "recording/recordformat.h"
#include "recording/recordmessages.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>
#include <utility>

namespace
{
// Rows that come faster than this share a flush, which follows within it.
constexpr int SyncSpacingMs = 100;
// How long a folder that passed the probe but refused a journal is left be.
constexpr int RetryMs = 10000;

QString documentsFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}
} // namespace

class JournalWriter::Worker : public QObject
{
public:
    explicit Worker(JournalWriter *owner) : m_owner(owner), m_timer(new QTimer(this))
    {
        m_timer->setSingleShot(true);
        connect(m_timer, &QTimer::timeout, this, [this] { sync(); });
    }

    void start(const QString &appPath, const QString &stamp)
    {
        m_journal.reset();
        m_backlog.clear();
        m_appPath = appPath;
        m_stamp = stamp;
        const FolderChoice choice = chooseFolder(appPath);
        QString error;
        if (choice.usable)
            m_journal = JournalFile::create(choice.folder, stamp, &error);
        // The program folder passed the check and still failed.
        if (!m_journal && choice.usable && !choice.fallback && (m_journal = inDocuments({})))
            tellOnce(m_toldMoved, RecordMsg::journalMoved(folderOf()));
        if (!m_journal)
            tellFailed(choice.folder);
        else
            reportFolder();
    }

    void append(quint64 seq, const ReadingRow &row)
    {
        m_lastSeq = seq;
        if (m_journal && !m_journal->failed() && m_backlog.isEmpty() && m_journal->append(row)) {
            scheduleSync();
            return;
        }
        // Kept here until a journal takes it, with every row before it.
        m_backlog += journalLine(row);
        if (!catchUp(false))
            tellFailed(folderOf());
        flushedUpTo();
    }

    std::shared_ptr<JournalFile> finish()
    {
        if (!m_backlog.isEmpty())
            catchUp(false);
        sync();
        m_backlog.clear();
        return std::exchange(m_journal, nullptr);
    }

    // What a sync now would do for the rows waiting for one.
    void flushPending()
    {
        if (m_syncQueued)
            sync();
    }

    QString path() const { return m_journal ? m_journal->path() : QString(); }
    bool kept() const { return m_journal && !m_journal->failed() && m_backlog.isEmpty(); }

private:
    void scheduleSync()
    {
        if (m_syncQueued)
            return;
        m_syncQueued = true;
        const qint64 since = m_sinceSync.isValid() ? m_sinceSync.elapsed() : SyncSpacingMs;
        if (since >= SyncSpacingMs) {
            // After the rows already waiting, so that they share this flush.
            QMetaObject::invokeMethod(
                this, [this] { sync(); }, Qt::QueuedConnection);
        } else {
            m_timer->start(int(SyncSpacingMs - since));
        }
    }

    void sync()
    {
        m_syncQueued = false;
        m_timer->stop();
        if (m_journal && !m_journal->failed()) {
            if (!m_journal->stillNamed()) {
                if (!catchUp(true))
                    tellFailed(folderOf());
            } else {
                m_sinceSync.start();
                if (!m_journal->sync() && !catchUp(false))
                    tellFailed(folderOf());
            }
        }
        flushedUpTo();
    }

    // A new journal with every row: what the current one holds and the rows
    // no journal took yet. Where the rules put it when the current one lost
    // its name or there is none; first in the documents folder when the
    // current one's folder stopped taking it. Tried again with each row
    // until it works, so a folder that recovers takes the journal back.
    bool catchUp(bool replaced)
    {
        // A folder that takes the probe and still refuses the journal is
        // given a rest: copying every row again for each reading would cost
        // more and more.
        if (!m_noRetryBefore.hasExpired())
            return false;
        const QString from = m_journal ? QFileInfo(m_journal->path()).absolutePath() : QString();
        const QString docs = QDir(documentsFolder()).absolutePath();
        QStringList folders;
        if (m_journal && !replaced && from != docs && QDir().mkpath(docs) && folderWritable(docs))
            folders << docs;
        const FolderChoice choice = chooseFolder(m_appPath);
        if (choice.usable && !folders.contains(QDir(choice.folder).absolutePath()))
            folders << choice.folder;
        if (folders.isEmpty())
            return false;
        QByteArray contents = m_journal ? m_journal->contents() : journalHeader(m_stamp);
        contents += m_backlog;
        std::unique_ptr<JournalFile> next;
        for (const QString &folder : folders) {
            QString error;
            if ((next = JournalFile::create(folder, m_stamp, &error, contents)))
                break;
        }
        if (!next) {
            m_noRetryBefore.setRemainingTime(RetryMs);
            return false;
        }
        const QString to = QFileInfo(next->path()).absolutePath();
        if (m_journal && m_journal->stillNamed())
            m_journal->remove();
        else if (m_journal)
            m_journal->abandon();
        m_journal = std::move(next);
        m_backlog.clear();
        if (replaced)
            tellOnce(m_toldReplaced, RecordMsg::journalReplaced(to));
        else if (to != from && to == docs)
            tellOnce(m_toldMoved, RecordMsg::journalMoved(to));
        reportFolder();
        return true;
    }

    std::unique_ptr<JournalFile> inDocuments(const QByteArray &contents)
    {
        const QString docs = documentsFolder();
        if (docs.isEmpty() || !QDir().mkpath(docs))
            return nullptr;
        QString error;
        return JournalFile::create(docs, m_stamp, &error, contents);
    }

    QString folderOf() const
    {
        return m_journal ? QFileInfo(m_journal->path()).absolutePath() : m_appPath;
    }

    void flushedUpTo()
    {
        const quint64 seq = m_lastSeq;
        QMetaObject::invokeMethod(
            m_owner, [owner = m_owner, seq] { owner->flushed(seq); }, Qt::QueuedConnection);
    }
    void reportFolder()
    {
        const QString folder = folderOf();
        QMetaObject::invokeMethod(
            m_owner, [owner = m_owner, folder] { owner->m_folder = folder; }, Qt::QueuedConnection);
    }
    void post(const QString &text)
    {
        QMetaObject::invokeMethod(
            m_owner, [owner = m_owner, text] { owner->tell(text); }, Qt::QueuedConnection);
    }
    // Once each: the recording itself goes on in memory.
    void tellFailed(const QString &folder)
    {
        if (!m_toldFailed)
            post(RecordMsg::journalFailed(folder));
        m_toldFailed = true;
    }
    void tellOnce(bool &told, const QString &text)
    {
        if (!told)
            post(text);
        told = true;
    }

    JournalWriter *m_owner;
    QTimer *m_timer;
    QElapsedTimer m_sinceSync;
    std::shared_ptr<JournalFile> m_journal;
    QString m_appPath, m_stamp;
    // Rows, as journal lines, that no journal could take.
    QByteArray m_backlog;
    QDeadlineTimer m_noRetryBefore;
    quint64 m_lastSeq = 0;
    bool m_syncQueued = false;
    bool m_toldFailed = false;
    bool m_toldMoved = false;
    bool m_toldReplaced = false;
};

JournalWriter::JournalWriter(QObject *parent) : QObject(parent), m_worker(new Worker(this))
{
    m_thread.setObjectName(QStringLiteral("journal"));
    m_worker->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_clock.start();
    m_thread.start();
}

JournalWriter::~JournalWriter()
{
    waitIdle();
    m_thread.quit();
    m_thread.wait();
}

void JournalWriter::start(const QString &appPath, const QString &stamp)
{
    m_waiting.clear();
    QMetaObject::invokeMethod(
        m_worker, [w = m_worker, appPath, stamp] { w->start(appPath, stamp); },
        Qt::QueuedConnection);
}

void JournalWriter::append(const ReadingRow &row)
{
    const quint64 seq = ++m_given;
    const qint64 now = m_clock.elapsed();
    m_waiting.emplace_back(seq, now);
    if (!m_toldLag && now - m_waiting.front().second > LagBoundMs) {
        m_toldLag = true;
        tell(RecordMsg::journalLagging(LagBoundMs / 1000, m_folder));
    }
    QMetaObject::invokeMethod(
        m_worker, [w = m_worker, seq, row] { w->append(seq, row); }, Qt::QueuedConnection);
}

JournalHandover JournalWriter::finish()
{
    // Given on the writer's thread, after the rows before it: the caller
    // gets the promise at once.
    JournalHandover handover = JournalHandover::promised();
    QMetaObject::invokeMethod(
        m_worker, [w = m_worker, handover] { handover.give(w->finish()); }, Qt::QueuedConnection);
    m_waiting.clear();
    return handover;
}

void JournalWriter::waitIdle()
{
    QMetaObject::invokeMethod(
        m_worker, [w = m_worker] { w->flushPending(); }, Qt::BlockingQueuedConnection);
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

QString JournalWriter::path()
{
    QString out;
    QMetaObject::invokeMethod(
        m_worker, [w = m_worker] { return w->path(); }, Qt::BlockingQueuedConnection, &out);
    return out;
}

bool JournalWriter::kept()
{
    bool out = false;
    QMetaObject::invokeMethod(
        m_worker, [w = m_worker] { return w->kept(); }, Qt::BlockingQueuedConnection, &out);
    return out;
}

void JournalWriter::flushed(quint64 upTo)
{
    while (!m_waiting.empty() && m_waiting.front().first <= upTo)
        m_waiting.pop_front();
}

void JournalWriter::tell(const QString &text)
{
    emit message(text);
}
