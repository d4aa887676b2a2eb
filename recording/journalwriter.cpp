#include "recording/journalwriter.h"
#include "recording/recordformat.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>
#include <map>
#include <utility>

namespace
{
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
    Worker(JournalWriter *owner, JournalPolicy policy)
        : m_owner(owner), m_policy(policy), m_timer(new QTimer(this))
    {
        m_timer->setSingleShot(true);
        connect(m_timer, &QTimer::timeout, this, [this] { sync(); });
    }

    void open(int id, const RecordingPlace &place, const QString &stamp)
    {
        Book &b = m_books[id];
        b.id = id;
        b.place = place;
        b.stamp = stamp;
        const FolderChoice choice = choosePlace(place);
        QString error;
        if (choice.usable)
            b.journal = JournalFile::create(choice.folder, stamp, &error);
        // The program folder passed the check and still failed.
        if (!b.journal && choice.usable && !choice.fallback && place.documentsFallback &&
            (b.journal = inDocuments(b))) {
            tellOnce(b, b.toldMoved, JournalEvent::Kind::Moved, folderOf(b));
        }
        if (!b.journal)
            tellFailed(b, choice.folder, error);
        else
            reportFolder(b);
    }

    void append(int id, quint64 seq, const ReadingRow &row)
    {
        m_lastSeq = seq;
        const auto it = m_books.find(id);
        if (it == m_books.end())
            return;
        Book &b = it->second;
        if (b.journal && !b.journal->failed() && b.backlog.isEmpty() && b.journal->append(row)) {
            scheduleSync();
            return;
        }
        // Kept here until a journal takes it, with every row before it.
        b.backlog += journalLine(row);
        if (!catchUp(b, false))
            tellFailed(b, folderOf(b), b.journal ? b.journal->error() : QString());
        flushedUpTo();
    }

    std::shared_ptr<JournalFile> finish(int id)
    {
        const auto it = m_books.find(id);
        if (it == m_books.end())
            return nullptr;
        Book &b = it->second;
        if (!b.backlog.isEmpty())
            catchUp(b, false);
        syncBook(b);
        flushedUpTo();
        std::shared_ptr<JournalFile> out = std::move(b.journal);
        m_books.erase(it);
        return out;
    }

    // What a sync now would do for the rows waiting for one.
    void flushPending()
    {
        if (m_syncQueued)
            sync();
    }

    QString path(int id) const
    {
        const auto it = m_books.find(id);
        return it != m_books.end() && it->second.journal ? it->second.journal->path() : QString();
    }
    bool kept(int id) const
    {
        const auto it = m_books.find(id);
        if (it == m_books.end())
            return false;
        const Book &b = it->second;
        return b.journal && !b.journal->failed() && b.backlog.isEmpty();
    }

private:
    struct Book {
        int id = 0;
        RecordingPlace place;
        QString stamp;
        std::shared_ptr<JournalFile> journal;
        // Rows, as journal lines, that no journal could take.
        QByteArray backlog;
        QDeadlineTimer noRetryBefore;
        bool toldFailed = false;
        bool toldMoved = false;
        bool toldReplaced = false;
    };

    void scheduleSync()
    {
        if (m_syncQueued)
            return;
        m_syncQueued = true;
        const int spacing = m_policy.syncSpacingMs;
        const qint64 since = m_sinceSync.isValid() ? m_sinceSync.elapsed() : spacing;
        if (since >= spacing) {
            // After the rows already waiting, so that they share this flush.
            QMetaObject::invokeMethod(
                this, [this] { sync(); }, Qt::QueuedConnection);
        } else {
            m_timer->start(int(spacing - since));
        }
    }

    // Every journal with rows not on the disk yet, in one round.
    void sync()
    {
        m_syncQueued = false;
        m_timer->stop();
        m_sinceSync.start();
        for (auto &[id, b] : m_books)
            syncBook(b);
        flushedUpTo();
    }

    void syncBook(Book &b)
    {
        if (!b.journal || b.journal->failed() || !b.journal->unsynced())
            return;
        if (!b.journal->stillNamed()) {
            if (!catchUp(b, true))
                tellFailed(b, folderOf(b), {});
        } else if (!b.journal->sync() && !catchUp(b, false)) {
            tellFailed(b, folderOf(b), b.journal->error());
        }
    }

    // A new journal with every row: what the current one holds and the rows
    // no journal took yet. Where the rules put it when the current one lost
    // its name or there is none; first in the documents folder when the
    // current one's folder stopped taking it and the place allows. Tried
    // again with each row until it works, so a folder that recovers takes
    // the journal back.
    bool catchUp(Book &b, bool replaced)
    {
        // A folder that takes the probe and still refuses the journal is
        // given a rest: copying every row again for each reading would cost
        // more and more.
        if (!b.noRetryBefore.hasExpired())
            return false;
        const QString from = b.journal ? QFileInfo(b.journal->path()).absolutePath() : QString();
        const QString docs = QDir(documentsFolder()).absolutePath();
        QStringList folders;
        if (b.place.documentsFallback && b.journal && !replaced && from != docs &&
            QDir().mkpath(docs) && folderWritable(docs))
            folders << docs;
        const FolderChoice choice = choosePlace(b.place);
        if (choice.usable && !folders.contains(QDir(choice.folder).absolutePath()))
            folders << choice.folder;
        if (folders.isEmpty())
            return false;
        QByteArray contents = b.journal ? b.journal->contents() : journalHeader(b.stamp);
        contents += b.backlog;
        std::unique_ptr<JournalFile> next;
        for (const QString &folder : folders) {
            QString error;
            if ((next = JournalFile::create(folder, b.stamp, &error, contents)))
                break;
        }
        if (!next) {
            b.noRetryBefore.setRemainingTime(RetryMs);
            return false;
        }
        const QString to = QFileInfo(next->path()).absolutePath();
        if (b.journal && b.journal->stillNamed())
            b.journal->remove();
        else if (b.journal)
            b.journal->abandon();
        b.journal = std::move(next);
        b.backlog.clear();
        if (std::exchange(b.toldFailed, false))
            post({JournalEvent::Kind::Resumed, b.id, to, b.journal->path(), QString()});
        if (replaced)
            tellOnce(b, b.toldReplaced, JournalEvent::Kind::Replaced, to);
        else if (to != from && to == docs)
            tellOnce(b, b.toldMoved, JournalEvent::Kind::Moved, to);
        reportFolder(b);
        return true;
    }

    std::unique_ptr<JournalFile> inDocuments(const Book &b)
    {
        const QString docs = documentsFolder();
        if (docs.isEmpty() || !QDir().mkpath(docs))
            return nullptr;
        QString error;
        return JournalFile::create(docs, b.stamp, &error);
    }

    static QString folderOf(const Book &b)
    {
        return b.journal ? QFileInfo(b.journal->path()).absolutePath() : b.place.folder;
    }

    void flushedUpTo()
    {
        const quint64 seq = m_lastSeq;
        QMetaObject::invokeMethod(
            m_owner, [owner = m_owner, seq] { owner->flushed(seq); }, Qt::QueuedConnection);
    }
    void reportFolder(const Book &b)
    {
        const QString folder = folderOf(b);
        QMetaObject::invokeMethod(
            m_owner, [owner = m_owner, folder] { owner->m_folder = folder; }, Qt::QueuedConnection);
    }
    void post(const JournalEvent &e)
    {
        QMetaObject::invokeMethod(
            m_owner, [owner = m_owner, e] { emit owner->event(e); }, Qt::QueuedConnection);
    }
    // Once each: the recording itself goes on in memory.
    void tellFailed(Book &b, const QString &folder, const QString &error)
    {
        if (!b.toldFailed)
            post({JournalEvent::Kind::Failed, b.id, folder, QString(), error});
        b.toldFailed = true;
    }
    void tellOnce(Book &b, bool &told, JournalEvent::Kind kind, const QString &folder)
    {
        if (!told)
            post({kind, b.id, folder, b.journal ? b.journal->path() : QString(), QString()});
        told = true;
    }

    JournalWriter *m_owner;
    JournalPolicy m_policy;
    QTimer *m_timer;
    QElapsedTimer m_sinceSync;
    std::map<int, Book> m_books;
    quint64 m_lastSeq = 0;
    bool m_syncQueued = false;
};

JournalWriter::JournalWriter(JournalPolicy policy, QObject *parent)
    : QObject(parent), m_policy(policy), m_worker(new Worker(this, policy))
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

int JournalWriter::open(const RecordingPlace &place, const QString &stamp)
{
    const int book = ++m_lastBook;
    QMetaObject::invokeMethod(
        m_worker, [w = m_worker, book, place, stamp] { w->open(book, place, stamp); },
        Qt::QueuedConnection);
    return book;
}

void JournalWriter::append(int book, const ReadingRow &row)
{
    const quint64 seq = ++m_given;
    const qint64 now = m_clock.elapsed();
    m_waiting.emplace_back(seq, now);
    if (!m_toldLag && now - m_waiting.front().second > LagBoundMs) {
        m_toldLag = true;
        emit event({JournalEvent::Kind::Lagging, 0, m_folder, QString(), QString()});
    }
    QMetaObject::invokeMethod(
        m_worker, [w = m_worker, book, seq, row] { w->append(book, seq, row); },
        Qt::QueuedConnection);
}

JournalHandover JournalWriter::finish(int book)
{
    // Given on the writer's thread, after the rows before it: the caller
    // gets the promise at once.
    JournalHandover handover = JournalHandover::promised();
    QMetaObject::invokeMethod(
        m_worker, [w = m_worker, book, handover] { handover.give(w->finish(book)); },
        Qt::QueuedConnection);
    return handover;
}

void JournalWriter::waitIdle()
{
    QMetaObject::invokeMethod(
        m_worker, [w = m_worker] { w->flushPending(); }, Qt::BlockingQueuedConnection);
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

QString JournalWriter::path(int book)
{
    QString out;
    QMetaObject::invokeMethod(
        m_worker, [w = m_worker, book] { return w->path(book); }, Qt::BlockingQueuedConnection,
        &out);
    return out;
}

bool JournalWriter::kept(int book)
{
    bool out = false;
    QMetaObject::invokeMethod(
        m_worker, [w = m_worker, book] { return w->kept(book); }, Qt::BlockingQueuedConnection,
        &out);
    return out;
}

void JournalWriter::flushed(quint64 upTo)
{
    while (!m_waiting.empty() && m_waiting.front().first <= upTo)
        m_waiting.pop_front();
}
