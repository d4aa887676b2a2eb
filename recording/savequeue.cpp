/*
 * Runs saves and the start-up recovery one after another on a worker thread. save() counts the
 * request and posts it to Worker::run(), which posts the outcome back to deliver(), where the
 * count drops and saved() is emitted. The count and the ids have no lock, so save() and drain()
 * belong on the queue's own thread, where deliver() runs too.
 */
#include "recording/savequeue.h"
#include "recording/booksave.h"
#include "recording/recordformat.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

namespace
{
SaveOutcome saveBook(const SaveRequest &request)
{
    SaveOutcome out;
    out.bookName = request.bookName;
    const std::shared_ptr<JournalFile> journal = request.journal.take();
    const CommitIntent intend = [journal](const JournalCommit &c) {
        return journal && journal->markCommit(c);
    };
    const Workbook *book = request.app ? request.app->ActiveWorkbook() : nullptr;
    const auto saveIn = [&](const QString &folder) {
        // With no active workbook there is nothing to write: the request counts as saved, with an
        // empty path.
        if (!book)
            return true;
        const SaveResult result = saveCommitted(*book, folder, request.bookName, intend);
        out.path = result.ok ? result.path : QString();
        return result.ok;
    };

    const FolderChoice choice = chooseFolder(request.appPath);
    out.folder = choice.folder;
    out.fallback = choice.fallback;
    bool saved = choice.usable && saveIn(choice.folder);
    // The program folder passed the check and still failed (it filled up,
    // went away, or a name is too long for it): the documents folder is tried
    // before the save counts as failed.
    if (!saved && choice.usable && !choice.fallback) {
        const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        if (!docs.isEmpty() && QDir().mkpath(docs) && saveIn(docs)) {
            saved = true;
            out.folder = docs;
            out.fallback = true;
        }
    }
    if (!saved) {
        // out.folder still names the first choice here, even when the documents folder was tried
        // as well.
        out.app = request.app;
        out.journal = journal;
        if (journal)
            journal->sync();
        return out;
    }
    out.saved = true;
    if (journal)
        journal->retire();
    return out;
}
} // namespace

class SaveQueue::Worker : public QObject
{
public:
    explicit Worker(SaveQueue *owner) : m_owner(owner) {}

    void run(quint64 id, SaveRequest request)
    {
        SaveOutcome out;
        if (!request.recoverFolders.isEmpty()) {
            out.recovery = recoverJournals(request.recoverFolders);
            out.wasRecovery = true;
            // Set even when some journals could not be recovered; the report tells which.
            out.saved = true;
        } else {
            out = saveBook(request);
        }
        // A full workbook takes a while to free: done here, not on the
        // asking thread.
        request = {};
        QMetaObject::invokeMethod(
            m_owner, [owner = m_owner, id, out] { owner->deliver(id, out); }, Qt::QueuedConnection);
    }

private:
    SaveQueue *m_owner;
};

SaveQueue::SaveQueue(QObject *parent) : QObject(parent), m_worker(new Worker(this))
{
    m_thread.setObjectName(QStringLiteral("save"));
    // Only an object without a parent can change threads, so the worker is deleted through
    // finished() instead.
    m_worker->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread.start();
}

SaveQueue::~SaveQueue()
{
    drain();
    m_thread.quit();
    m_thread.wait();
}

quint64 SaveQueue::save(SaveRequest request)
{
    const quint64 id = ++m_lastId;
    ++m_pending;
    QMetaObject::invokeMethod(
        m_worker, [w = m_worker, id, request = std::move(request)] { w->run(id, request); },
        Qt::QueuedConnection);
    return id;
}

void SaveQueue::drain()
{
    // The outcome of a finished save still waits as a posted event, so it is delivered here by
    // hand. A slot on saved() may ask for another save, hence the loop. Called on the worker's
    // thread, this would deadlock.
    while (m_pending > 0) {
        // Saves run in order: once this has run, every earlier one is done.
        QMetaObject::invokeMethod(
            m_worker, [] {}, Qt::BlockingQueuedConnection);
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    }
}

void SaveQueue::deliver(quint64 id, const SaveOutcome &outcome)
{
    // Lowered before the signal, so a slot that reads pending() no longer counts this save.
    --m_pending;
    emit saved(id, outcome);
}
