/*
 * Records each module's readings into workbooks and saves these in the background. ModuleRecording
 * keeps the open workbook as compact rows in memory and writes each reading to a journal as well.
 * A finished PendingBook moves to BookSaver, whose single pool thread builds the sheet and writes
 * it. The result returns through m_done, the one list both threads touch and m_lock guards, and
 * deliver() reports it on the owner's thread. A book whose save failed waits in m_failed until the
 * next save or retry().
 */
#include "logger/modulerecording.h"

#include "protocol/modbus.h"
#include "recording/bookrows.h"
#include "recording/diskfiles.h"
#include "recording/journal.h"
#include "recording/journalfile.h"
#include "recording/recordformat.h"
#include "recording/xlsxfile.h"

#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>

// Defined here because the header only declares JournalFile, and destroying the unique_ptr to it
// needs the full type.
PendingBook::PendingBook() = default;
PendingBook::~PendingBook() = default;

namespace
{
// In the order of raw[0] to raw[2].
const std::array<QString, 3> Units = {QStringLiteral("V"), QStringLiteral("mA"),
                                      QStringLiteral("W")};

// A row holds the decimal point as one QChar, so a locale with a longer one falls back to '.'.
QChar pointOf(const QLocale &locale)
{
    const QString point = locale.decimalPoint();
    return point.size() == 1 ? point[0] : QChar(u'.');
}
} // namespace

// Runs on the saver's thread and reads nothing but the book, which no other thread holds by then.
std::unique_ptr<SpreadsheetApp> buildWorkbook(const PendingBook &book)
{
    auto app = SpreadsheetApp::create();
    app->setVisible(false);
    Worksheet *sheet = app->AddWorkbook()->worksheets(1);
    writeHeaderRow(*sheet);
    const QChar point = pointOf(book.locale);
    for (size_t i = 0; i < book.rows.size(); ++i) {
        const CompactRow &r = book.rows[i];
        ReadingRow row{int(i) + 1, r.time, {}, point};
        // The compact rows keep no texts, so they are made again from the raw values in the book's
        // own locale.
        for (size_t k = 0; k < 3; ++k)
            row.texts[k] = formatThousandths(r.raw[k], book.locale) + Units[k];
        writeReadingRow(*sheet, row);
    }
    return app;
}

BookSaver::BookSaver(QObject *parent) : QObject(parent)
{
    // One thread, so that saves end in the order they were made.
    m_pool.setMaxThreadCount(1);
    // A negative timeout keeps the pool's thread alive between saves.
    m_pool.setExpiryTimeout(-1);
}

BookSaver::~BookSaver()
{
    // The tasks hold a bare `this`, so none may still be running when the members go.
    waitForAll();
}

void BookSaver::save(std::unique_ptr<PendingBook> book)
{
    // Failed books go in first, so they are written ahead of the newer one.
    retry();
    start(std::move(book));
}

void BookSaver::retry()
{
    // Taken out of m_failed before they start, so failedCount() does not count a book that is
    // being tried again.
    std::vector<std::unique_ptr<PendingBook>> failed = std::move(m_failed);
    m_failed.clear();
    for (auto &b : failed)
        start(std::move(b));
}

void BookSaver::start(std::unique_ptr<PendingBook> book)
{
    // Raised here and lowered in deliver(), both on the owner's thread, so the counter needs no
    // lock.
    ++m_inFlight;
    // A closure holding a unique_ptr could not be copied, so the pointer travels bare and the
    // task's first line takes ownership again.
    PendingBook *raw = book.release();
    m_pool.start([this, raw] {
        std::unique_ptr<PendingBook> b(raw);
        b->error.clear();
        if (!QDir().mkpath(b->folder)) {
            b->error = QStringLiteral("cannot create the folder");
        } else {
            const auto app = buildWorkbook(*b);
            const SaveResult r = app->ActiveWorkbook()->SaveAs(b->folder + u'/' + b->name);
            if (r.ok) {
                b->path = r.path;
                // The journal goes only after the workbook is written and the folder synced; the
                // other way round, a crash in between could lose the readings.
                syncFolder(b->folder);
                if (b->journal)
                    b->journal->remove();
                b->journal.reset();
            } else {
                // The journal is now the lasting copy of these readings, so it is put on the disk.
                b->error = r.error;
                if (b->journal)
                    b->journal->sync();
            }
        }
        {
            const QMutexLocker lock(&m_lock);
            // The analyzer loses `this` inside the pool's task; it is the
            // saver, which waits for its pool before it goes.
            m_done.push_back(std::move(b)); // NOLINT(clang-analyzer-core.CallAndMessage)
        }
        // Queued, so deliver() runs on the saver's own thread. A call that finds m_done already
        // emptied does nothing.
        QMetaObject::invokeMethod(this, &BookSaver::deliver, Qt::QueuedConnection);
    });
}

void BookSaver::deliver()
{
    std::vector<std::unique_ptr<PendingBook>> done;
    {
        // Held only for the swap: the signals go out without the lock, and the pool's thread can
        // add results meanwhile.
        const QMutexLocker lock(&m_lock);
        done.swap(m_done);
    }
    for (auto &b : done) {
        --m_inFlight;
        if (b->path.isEmpty()) {
            // Copied because b is given away before the signal. The book is back in m_failed by
            // then, so a slot already sees it in failedCount().
            const int address = b->address;
            const QString name = b->name;
            const QString error = b->error;
            m_failed.push_back(std::move(b));
            emit saveFailed(address, name, error);
        } else {
            emit saved(b->address, b->path, int(b->rows.size()));
        }
    }
}

void BookSaver::waitForAll()
{
    // waitForDone() ends the tasks but reports nothing, and the queued calls would need the event
    // loop, so deliver() is called directly. The loop covers saves that a slot starts meanwhile.
    while (m_inFlight > 0) {
        m_pool.waitForDone();
        deliver();
    }
}

ModuleRecording::ModuleRecording(int address, QString folder, BookSaver &saver,
                                 const QLocale &locale)
    : m_address(address), m_folder(std::move(folder)), m_saver(saver), m_locale(locale)
{
}

ModuleRecording::~ModuleRecording()
{
    // The saver is held by reference, so it has to outlive the recording.
    save();
}

void ModuleRecording::start(const QDateTime &now)
{
    if (m_book)
        save();
    m_book = std::make_unique<PendingBook>();
    m_book->address = m_address;
    m_book->folder = m_folder;
    // A name of its own from the start, so that what is printed for each
    // reading names the file it ends up in.
    const QString base = moduleBookName(bookStamp(now), m_address);
    QString name = base;
    // Tries the base name, then "base (2)", "base (3)" and so on. m_lastName is checked too, since
    // the previous workbook may still be waiting for its save and have no file yet.
    for (int n = 2; name == m_lastName || QFileInfo::exists(m_folder + u'/' + name + ".xlsx") ||
                    QFileInfo::exists(m_folder + u'/' + journalFileName(name));
         ++n)
        name = base + QStringLiteral(" (%1)").arg(n);
    m_lastName = name;
    m_book->name = name;
    m_book->locale = m_locale;
    m_book->rows.reserve(1024);
    QString error;
    m_book->journal = JournalFile::create(m_folder, m_book->name, &error);
    m_journalError = m_book->journal ? QString() : error;
}

ModuleRecording::Appended ModuleRecording::append(const QDateTime &now,
                                                  const ModuleReading &reading)
{
    if (!m_book)
        start(now);
    Appended out;
    const CompactRow compact{localStamp(now), reading.raw};
    m_book->rows.push_back(compact);
    out.serial = int(m_book->rows.size());
    out.bookName = m_book->name;
    // After a failed write the journal is left alone for this workbook, while the readings still
    // collect in memory.
    if (m_book->journal && !m_book->journal->failed()) {
        const ReadingRow row{out.serial, compact.time, reading.texts, pointOf(m_locale)};
        if (!m_book->journal->append(row))
            m_journalError =
                QStringLiteral("cannot write the journal %1").arg(m_book->journal->path());
    }
    // The header takes row 1, so serial n sits in row n + 1 and the sheet is full once that row is
    // LastRow. out already names the full workbook, the one this reading went into.
    if (out.serial + 1 == LastRow) {
        out.rolledOver = true;
        save();
        start(now);
    }
    return out;
}

void ModuleRecording::save()
{
    if (!m_book)
        return;
    m_saver.save(std::move(m_book));
    m_book.reset();
}

bool ModuleRecording::syncJournal()
{
    // First, so that the sync below works on a file that still has its name.
    const bool revived = reviveJournal();
    if (m_book && m_book->journal && m_book->journal->unsynced() && !m_book->journal->sync())
        m_journalError = QStringLiteral("cannot write the journal %1").arg(m_book->journal->path());
    return revived;
}

bool ModuleRecording::reviveJournal()
{
    // A workbook that started without a journal does not get one here.
    if (!m_book || !m_book->journal)
        return false;
    if (!QFileInfo::exists(m_book->journal->path())) {
        // Lines written to a file that has no name any more would not be
        // found by the recovery.
        QString error;
        QDir().mkpath(m_folder);
        // On failure the old journal object stays in place, so the next call finds its file
        // missing and tries again.
        auto journal = JournalFile::create(m_folder, m_book->name, &error);
        if (!journal) {
            m_journalError = error;
            return false;
        }
        const QChar point = pointOf(m_locale);
        // Every reading so far is written again from row 1, not only those since the file
        // vanished.
        for (size_t i = 0; i < m_book->rows.size(); ++i) {
            const CompactRow &r = m_book->rows[i];
            ReadingRow row{int(i) + 1, r.time, {}, point};
            for (size_t k = 0; k < 3; ++k)
                row.texts[k] = formatThousandths(r.raw[k], m_locale) + Units[k];
            if (!journal->append(row)) {
                m_journalError = QStringLiteral("cannot write the journal %1").arg(journal->path());
                break;
            }
        }
        m_book->journal = std::move(journal);
        return true;
    }
    return false;
}

QString ModuleRecording::journalPath() const
{
    return m_book && m_book->journal ? m_book->journal->path() : QString();
}
