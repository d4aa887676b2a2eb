#include "journalwriter.h"
#include "recordformat.h"
#include "recordmessages.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>
#include <utility>

namespace
{
// Rows that come faster than this share a flush, which follows within it.
constexpr int SyncSpacingMs = 100;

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
        m_appPath = appPath;
        m_stamp = stamp;
        m_lastSeq = 0;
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
        if (!m_journal || m_journal->failed())
            return flushedUpTo();
        if (!m_journal->append(row) && !(relocate(false) && m_journal->append(row))) {
            tellFailed(folderOf());
            return flushedUpTo();
        }
        scheduleSync();
    }

    std::shared_ptr<JournalFile> finish()
    {
        sync();
        return std::exchange(m_journal, nullptr);
    }

    // What a sync now would do for the rows waiting for one.
    void flushPending()
    {
        if (m_syncQueued)
            sync();
    }

    QString path() const { return m_journal ? m_journal->path() : QString(); }
    bool kept() const { return m_journal && !m_journal->failed(); }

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
                if (!relocate(true))
                    tellFailed(folderOf());
            } else {
                m_sinceSync.start();
                if (!m_journal->sync() && !relocate(false))
                    tellFailed(folderOf());
            }
        }
        flushedUpTo();
    }

    // A new journal with everything the old one holds: where the rules put
    // it when the old one lost its name, in the documents folder when the
    // old one's folder stopped taking it.
    bool relocate(bool replaced)
    {
        const QByteArray contents = m_journal->contents();
        std::unique_ptr<JournalFile> next;
        QString error;
        if (replaced) {
            const FolderChoice choice = chooseFolder(m_appPath);
            if (choice.usable)
                next = JournalFile::create(choice.folder, m_stamp, &error, contents);
        }
        const bool inDocs =
            QFileInfo(m_journal->path()).absolutePath() == QDir(documentsFolder()).absolutePath();
        if (!next && !inDocs)
            next = inDocuments(contents);
        if (!next)
            return false;
        if (m_journal->stillNamed())
            m_journal->remove();
        else
            m_journal->abandon();
        m_journal = std::move(next);
        if (replaced)
            tellOnce(m_toldReplaced, RecordMsg::journalReplaced(folderOf()));
        else
            tellOnce(m_toldMoved, RecordMsg::journalMoved(folderOf()));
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
    // The hand-over itself waits on the writer's thread: the caller gets a
    // promise at once.
    auto handover = std::make_shared<std::promise<std::shared_ptr<JournalFile>>>();
    JournalHandover future = handover->get_future().share();
    QMetaObject::invokeMethod(
        m_worker, [w = m_worker, handover] { handover->set_value(w->finish()); },
        Qt::QueuedConnection);
    m_waiting.clear();
    return future;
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
