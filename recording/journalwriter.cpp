#include "recording/journalwriter.h"
#include "recording/recordformat.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>
#include <atomic>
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

// The way from the caller's thread straight into a journal that is well.
struct JournalWriter::Lane {
    QMutex lock;
    JournalFile *file = nullptr; // takes rows from the caller while set
    int queued = 0;              // rows sent to the writer's thread, not taken yet
    bool done = false;           // the workbook is finished
};

// What the caller tells the writer's thread of the rows it wrote itself.
struct JournalWriter::Direct {
    // Set by the caller after a row it wrote itself; the writer's thread
    // clears it as it starts a flush.
    std::atomic<bool> syncAsked{false};
    // The last row the caller wrote itself.
    std::atomic<quint64> seq{0};
};

class JournalWriter::Worker : public QObject
{
public:
    Worker(JournalWriter *owner, JournalPolicy policy, std::shared_ptr<Direct> direct)
        : m_owner(owner), m_policy(policy), m_direct(std::move(direct)), m_timer(new QTimer(this))
    {
        m_timer->setSingleShot(true);
        connect(m_timer, &QTimer::timeout, this, [this] { sync(); });
    }

    void open(int id, const RecordingPlace &place, const QString &stamp,
              const std::shared_ptr<Lane> &lane)
    {
        Book &b = m_books[id];
        b.id = id;
        b.lane = lane;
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
        openLane(b);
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
        } else {
            // Kept here until a journal takes it, with every row before it.
            b.backlog += journalLine(row);
            if (!catchUp(b, false))
                tellFailed(b, folderOf(b), b.journal ? b.journal->error() : QString());
            flushedUpTo();
        }
        if (b.lane) {
            const QMutexLocker l(&b.lane->lock);
            --b.lane->queued;
        }
        openLane(b);
    }

    // A row the caller wrote itself wants its flush.
    void syncWanted() { scheduleSync(); }

    std::shared_ptr<JournalFile> finish(int id)
    {
        const auto it = m_books.find(id);
        if (it == m_books.end())
            return nullptr;
        Book &b = it->second;
        closeLane(b);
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
        std::shared_ptr<Lane> lane; // with writeAtOnce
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
        m_direct->syncAsked = false;
        // Rows the caller wrote up to here are in the files this round flushes.
        m_lastSeq = std::max(m_lastSeq, m_direct->seq.load());
        for (auto &[id, b] : m_books) {
            // The caller's rows meanwhile come through this thread, after the
            // flush.
            closeLane(b);
            syncBook(b);
            openLane(b);
        }
        flushedUpTo();
    }

    // The caller may write the book's rows itself again: its journal is
    // well and no row of it waits here.
    void openLane(Book &b)
    {
        if (!b.lane)
            return;
        const QMutexLocker l(&b.lane->lock);
        if (!b.lane->done && b.lane->queued == 0 && b.journal && !b.journal->failed() &&
            b.backlog.isEmpty())
            b.lane->file = b.journal.get();
    }
    // From here on this thread alone has the book's journal.
    void closeLane(Book &b)
    {
        if (!b.lane)
            return;
        const QMutexLocker l(&b.lane->lock);
        b.lane->file = nullptr;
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
        closeLane(b);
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
            m_owner, [owner = m_owner, e] { emit owner->told(e); }, Qt::QueuedConnection);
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
    std::shared_ptr<Direct> m_direct;
    QTimer *m_timer;
    QElapsedTimer m_sinceSync;
    std::map<int, Book> m_books;
    quint64 m_lastSeq = 0;
    bool m_syncQueued = false;
};

JournalWriter::JournalWriter(JournalPolicy policy, QObject *parent)
    : QObject(parent), m_policy(policy), m_direct(std::make_shared<Direct>()),
      m_worker(QStringLiteral("journal"), std::make_unique<Worker>(this, policy, m_direct))
{
    m_clock.start();
}

JournalWriter::~JournalWriter()
{
    waitIdle();
}

int JournalWriter::open(const RecordingPlace &place, const QString &stamp)
{
    const int book = ++m_lastBook;
    std::shared_ptr<Lane> lane;
    if (m_policy.writeAtOnce)
        lane = m_lanes[book] = std::make_shared<Lane>();
    m_worker.post([book, place, stamp, lane](Worker &w) { w.open(book, place, stamp, lane); });
    return book;
}

void JournalWriter::append(int book, const ReadingRow &row)
{
    const quint64 seq = ++m_given;
    const qint64 now = m_clock.elapsed();
    m_waiting.emplace_back(seq, now);
    if (!m_toldLag && now - m_waiting.front().second > LagBoundMs) {
        m_toldLag = true;
        emit told({JournalEvent::Kind::Lagging, 0, m_folder, QString(), QString()});
    }
    if (const auto lane = m_lanes.find(book); lane != m_lanes.end()) {
        QMutexLocker l(&lane->second->lock);
        JournalFile *file = lane->second->file;
        if (file && lane->second->queued == 0) {
            if (file->append(row)) {
                l.unlock();
                m_direct->seq = seq;
                if (!m_direct->syncAsked.exchange(true))
                    m_worker.post([](Worker &w) { w.syncWanted(); });
                return;
            }
            // The writer's thread takes it from here, this row first.
            lane->second->file = nullptr;
        }
        ++lane->second->queued;
    }
    m_worker.post([book, seq, row](Worker &w) { w.append(book, seq, row); });
}

JournalHandover JournalWriter::finish(int book)
{
    if (const auto lane = m_lanes.find(book); lane != m_lanes.end()) {
        {
            const QMutexLocker l(&lane->second->lock);
            lane->second->done = true;
            lane->second->file = nullptr;
        }
        m_lanes.erase(lane);
    }
    // Given on the writer's thread, after the rows before it: the caller
    // gets the promise at once.
    JournalHandover handover = JournalHandover::promised();
    m_worker.post([book, handover](Worker &w) { handover.give(w.finish(book)); });
    return handover;
}

void JournalWriter::waitIdle()
{
    m_worker.call([](Worker &w) { w.flushPending(); });
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

QString JournalWriter::path(int book)
{
    return m_worker.call([book](Worker &w) { return w.path(book); });
}

bool JournalWriter::kept(int book)
{
    return m_worker.call([book](Worker &w) { return w.kept(book); });
}

void JournalWriter::flushed(quint64 upTo)
{
    while (!m_waiting.empty() && m_waiting.front().first <= upTo)
        m_waiting.pop_front();
}
