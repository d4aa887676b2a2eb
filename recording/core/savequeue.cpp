/*
 * Runs saves and recoveries one after another on a worker thread and brings the results back to
 * the queue's own thread. save() and recover() raise the counters and post a job; Worker does it
 * and queues deliver() or deliverRecovery(), which lower the counters and emit. The counters and
 * m_kept are touched only on the queue's thread, without a lock, so calls to the queue belong
 * there.
 */
#include "recording/core/savequeue.h"
#include "recording/core/booksave.h"
#include "recording/core/recordformat.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

namespace
{
struct Attempt {
    SaveOutcome outcome;
    std::shared_ptr<JournalFile> journal; // given back with a failed save
};

Attempt saveBook(const SaveRequest &request)
{
    Attempt a;
    SaveOutcome &out = a.outcome;
    out.bookName = request.bookName;
    out.tag = request.tag;
    // The header is a row too: 65534 rows make 65533 readings, and a sheet with no rows makes 0,
    // not -1.
    out.readings = request.rows ? std::max(0, request.rows->rowCount() - 1) : 0;
    const std::shared_ptr<JournalFile> journal = request.journal.take();
    const CommitIntent intend = [journal](const JournalCommit &c) {
        return journal && journal->markCommit(c);
    };
    const auto saveIn = [&](const QString &folder) {
        // Without rows there is nothing to write: it counts as saved, the path stays empty and the
        // journal is still retired below.
        if (!request.rows)
            return true;
        const SaveResult result = saveCommitted(*request.rows, folder, request.bookName, intend);
        out.path = result.ok ? result.path : QString();
        if (!result.ok)
            out.error = result.error;
        return result.ok;
    };

    const FolderChoice choice = choosePlace(request.place);
    out.folder = choice.folder;
    out.fallback = choice.fallback;
    if (!choice.usable)
        out.error = QStringLiteral("the folder cannot take a file");
    bool saved = choice.usable && saveIn(choice.folder);
    // The program folder passed the check and still failed (it filled up,
    // went away, or a name is too long for it): the documents folder is tried
    // before the save counts as failed.
    if (!saved && choice.usable && !choice.fallback && request.place.documentsFallback) {
        // When this folder fails too, out.folder keeps the first one, while out.error tells of the
        // last try made.
        const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        if (!docs.isEmpty() && QDir().mkpath(docs) && saveIn(docs)) {
            saved = true;
            out.folder = docs;
            out.fallback = true;
        }
    }
    if (!saved) {
        a.journal = journal;
        if (journal)
            journal->sync();
        return a;
    }
    out.saved = true;
    out.error.clear();
    // Only now: retired before the workbook stood, the journal would leave no copy on disk if the
    // program ended in between.
    if (journal)
        journal->retire();
    return a;
}
} // namespace

class SaveQueue::Worker
{
public:
    explicit Worker(SaveQueue *owner) : m_owner(owner) {}

    void run(quint64 id, SaveRequest request)
    {
        Attempt a = saveBook(request);
        if (a.outcome.saved) {
            // A full workbook takes a while to free: done here, not on the
            // asking thread.
            request = {};
        } else {
            request.journal = {};
        }
        QMetaObject::invokeMethod(
            m_owner,
            [owner = m_owner, id, out = a.outcome, request = std::move(request),
             journal = a.journal] { owner->deliver(id, out, request, journal); },
            Qt::QueuedConnection);
    }

    void recover(const RecoveryRequest &request)
    {
        const RecoveryReport report = recoverJournals(request.folders);
        QMetaObject::invokeMethod(
            m_owner, [owner = m_owner, report] { owner->deliverRecovery(report); },
            Qt::QueuedConnection);
    }

private:
    SaveQueue *m_owner;
};

SaveQueue::SaveQueue(QObject *parent)
    : QObject(parent), m_worker(QStringLiteral("save"), std::make_unique<Worker>(this))
{
}

SaveQueue::~SaveQueue()
{
    drain();
}

quint64 SaveQueue::save(SaveRequest request)
{
    // Earlier workbooks first, as they were made.
    retryKept();
    const quint64 id = ++m_lastId;
    post(id, std::move(request));
    return id;
}

void SaveQueue::retryKept()
{
    // Taken out before posting, so that no save is both kept and pending; deliver() puts back
    // those that fail again.
    std::vector<Kept> kept = std::move(m_kept);
    m_kept.clear();
    for (Kept &k : kept) {
        k.request.journal = JournalHandover::given(std::move(k.journal));
        // Not through save(), which would give a new id and call back in here.
        post(k.id, std::move(k.request));
    }
}

void SaveQueue::post(quint64 id, SaveRequest request)
{
    ++m_pending;
    ++m_pendingSaves;
    m_worker.post([id, request = std::move(request)](Worker &w) { w.run(id, request); });
}

void SaveQueue::recover(RecoveryRequest request)
{
    // Counted in m_pending alone: drain() waits for a recovery, but pendingSaves() does not show
    // it.
    ++m_pending;
    m_worker.post([request = std::move(request)](Worker &w) { w.recover(request); });
}

void SaveQueue::drain()
{
    // Outcomes wait as posted events of this thread, whose event loop stands still while it blocks
    // here, so they are sent by hand; otherwise m_pending would not fall. It goes round again when
    // a slot asks for another save.
    while (m_pending > 0) {
        // Saves run in order: once this has run, every earlier one is done.
        m_worker.call([](Worker &) {});
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    }
}

// True with nothing kept. Saves still under way are not looked at, so the answer is final only
// after drain().
bool SaveQueue::keptJournalsIntact() const
{
    for (const Kept &k : m_kept)
        if (!k.journal || k.journal->failed())
            return false;
    return true;
}

void SaveQueue::deliver(quint64 id, const SaveOutcome &outcome, SaveRequest request,
                        std::shared_ptr<JournalFile> journal)
{
    --m_pending;
    --m_pendingSaves;
    // Kept before the signal, so that a slot calling retryKept() finds this save too.
    if (!outcome.saved)
        m_kept.push_back({id, std::move(request), std::move(journal)});
    emit saved(id, outcome);
}

void SaveQueue::deliverRecovery(const RecoveryReport &report)
{
    --m_pending;
    emit recovered(report);
}
