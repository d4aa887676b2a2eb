#include "recording/core/journalwriter.h"
#include "recording/core/recordformat.h"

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

// A workbook's journal as the caller and the writer's thread share it. The
// caller writes each row into `file` while it is set; otherwise the row waits
// in `backlog` for the writer's thread, which puts the rows into a journal
// that takes them and sets `file` again. `file` is set only while it is well
// and nothing waits, so the rows stay in the order given.
struct JournalWriter::Lane {
    QMutex lock;
    JournalFile *file = nullptr;
    QByteArray backlog;        // rows, as journal lines, that no journal took yet
    bool troubleAsked = false; // the writer's thread is asked to see to the backlog
    bool done = false;         // the workbook is finished
};

// What the caller tells the writer's thread of the rows it wrote.
struct JournalWriter::Given {
    // Set by the caller after a row it wrote; the writer's thread clears it
    // as it starts a flush.
    std::atomic<bool> syncAsked{false};
    // The last row given.
    std::atomic<quint64> seq{0};
};

class JournalWriter::Worker : public QObject
{
public:
    Worker(JournalWriter *owner, JournalPolicy policy, std::shared_ptr<Given> given)
        : m_owner(owner), m_policy(policy), m_given(std::move(given)), m_timer(new QTimer(this))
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
        if (!b.journal) {
            tellFailed(b, choice.folder, error);
            return;
        }
        reportFolder(b);
        // Rows given before the journal was there go in first.
        if (!drain(b, false))
            tellFailed(b, folderOf(b), b.journal ? b.journal->error() : QString());
    }

    // Rows wait in the book's backlog.
    void seeToBacklog(int id)
    {
        const auto it = m_books.find(id);
        if (it == m_books.end())
            return;
        Book &b = it->second;
        if (!drain(b, false))
            tellFailed(b, folderOf(b), b.journal ? b.journal->error() : QString());
        m_lastSeq = std::max(m_lastSeq, m_given->seq.load());
        flushedUpTo();
    }

    // A row the caller wrote wants its flush.
    void syncWanted() { scheduleSync(); }

    std::shared_ptr<JournalFile> finish(int id)
    {
        const auto it = m_books.find(id);
        if (it == m_books.end())
            return nullptr;
        Book &b = it->second;
        {
            const QMutexLocker l(&b.lane->lock);
            b.lane->done = true;
            b.lane->file = nullptr;
        }
        // From here on this thread alone has the journal.
        if (!drain(b, false))
            tellFailed(b, folderOf(b), b.journal ? b.journal->error() : QString());
        if (b.journal && !b.journal->failed() && b.journal->unsynced()) {
            if (!b.journal->stillNamed()) {
                if (!catchUp(b, true))
                    tellFailed(b, folderOf(b), {});
            } else if (!b.journal->sync() && !catchUp(b, false)) {
                tellFailed(b, folderOf(b), b.journal->error());
            }
        }
        m_lastSeq = std::max(m_lastSeq, m_given->seq.load());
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
        const QMutexLocker l(&b.lane->lock);
        return b.journal && !b.journal->failed() && b.lane->backlog.isEmpty();
    }

private:
    struct Book {
        int id = 0;
        RecordingPlace place;
        QString stamp;
        std::shared_ptr<JournalFile> journal;
        std::shared_ptr<Lane> lane;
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
        m_given->syncAsked = false;
        // Rows given up to here are in the files this round flushes.
        m_lastSeq = std::max(m_lastSeq, m_given->seq.load());
        for (auto &[id, b] : m_books)
            syncBook(b);
        flushedUpTo();
    }

    // The disk is waited for without the lane's lock: the caller goes on
    // writing rows meanwhile, and the next round flushes them.
    void syncBook(Book &b)
    {
        if (!b.journal)
            return;
        int fd = -1;
        {
            const QMutexLocker l(&b.lane->lock);
            // A journal in trouble is seen to by drain().
            if (b.lane->file != b.journal.get())
                return;
            fd = b.journal->beginSync();
        }
        if (fd < 0)
            return;
        // Only this thread replaces or closes a journal, so fd stays its.
        const bool named = b.journal->stillNamed();
        const bool synced = named && syncData(fd);
        if (synced)
            return;
        const QString error = named ? lastSystemError() : QString();
        const bool folders = named && lastErrorIsFolders();
        {
            const QMutexLocker l(&b.lane->lock);
            b.lane->file = nullptr;
            if (named)
                b.journal->syncFailed(error, folders);
        }
        if (!catchUp(b, !named))
            tellFailed(b, folderOf(b), error);
    }

    // Puts the rows waiting into the journal, where it is well, and lets the
    // caller write into it again; otherwise a new journal takes them. False
    // when none does: they keep waiting.
    bool drain(Book &b, bool replaced)
    {
        bool wrote = false;
        {
            const QMutexLocker l(&b.lane->lock);
            b.lane->troubleAsked = false;
            if (b.journal && !b.journal->failed() && !replaced &&
                (b.lane->backlog.isEmpty() || (wrote = b.journal->appendLines(b.lane->backlog)))) {
                b.lane->backlog.clear();
                if (!b.lane->done)
                    b.lane->file = b.journal.get();
                replaced = false;
            } else {
                b.lane->file = nullptr;
                replaced = true;
            }
        }
        if (!replaced) {
            if (wrote)
                scheduleSync();
            return true;
        }
        return catchUp(b, false);
    }

    // A new journal with every row: what the current one holds and the rows
    // no journal took yet. Where the rules put it when the current one lost
    // its name or there is none; first in the documents folder when the
    // current one's folder stopped taking it and the place allows. Tried
    // again with each row until it works, so a folder that recovers takes
    // the journal back. The caller does not write into the journal
    // meanwhile.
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
        QByteArray waiting;
        {
            const QMutexLocker l(&b.lane->lock);
            waiting = b.lane->backlog;
        }
        QByteArray contents = b.journal ? b.journal->contents() : journalHeader(b.stamp);
        contents += waiting;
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
        bool taken = false;
        {
            // Rows given while the copy was made follow it.
            const QMutexLocker l(&b.lane->lock);
            b.lane->backlog.remove(0, waiting.size());
            taken = b.lane->backlog.isEmpty() || next->appendLines(b.lane->backlog);
            if (taken) {
                b.lane->backlog.clear();
                if (!b.lane->done)
                    b.lane->file = next.get();
            }
        }
        const QString to = QFileInfo(next->path()).absolutePath();
        if (b.journal && b.journal->stillNamed())
            b.journal->remove();
        else if (b.journal)
            b.journal->abandon();
        b.journal = std::move(next);
        if (!taken)
            return false;
        if (b.journal->unsynced())
            scheduleSync();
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
    std::shared_ptr<Given> m_given;
    QTimer *m_timer;
    QElapsedTimer m_sinceSync;
    std::map<int, Book> m_books;
    quint64 m_lastSeq = 0;
    bool m_syncQueued = false;
};

JournalWriter::JournalWriter(JournalPolicy policy, QObject *parent)
    : QObject(parent), m_shared(std::make_shared<Given>()),
      m_worker(QStringLiteral("journal"), std::make_unique<Worker>(this, policy, m_shared))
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
    auto lane = m_lanes[book] = std::make_shared<Lane>();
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
    const auto it = m_lanes.find(book);
    if (it == m_lanes.end())
        return;
    Lane &lane = *it->second;
    bool wrote = false, ask = false;
    {
        const QMutexLocker l(&lane.lock);
        if (lane.file && lane.backlog.isEmpty()) {
            wrote = lane.file->append(row);
            // The writer's thread takes it from here, this row first.
            if (!wrote)
                lane.file = nullptr;
        }
        if (!wrote) {
            lane.backlog += journalLine(row);
            ask = !std::exchange(lane.troubleAsked, true);
        }
    }
    m_shared->seq = seq;
    if (wrote && !m_shared->syncAsked.exchange(true))
        m_worker.post([](Worker &w) { w.syncWanted(); });
    else if (ask)
        m_worker.post([book](Worker &w) { w.seeToBacklog(book); });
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
