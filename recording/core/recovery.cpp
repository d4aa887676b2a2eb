#include "recording/core/recovery.h"
#include "recording/core/booksave.h"
#include "recording/core/diskfiles.h"
#include "recording/core/journalfile.h"
#include "recording/core/partfile.h"
#include "recording/core/recordmessages.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

int RecoveryReport::readings() const
{
    int n = 0;
    for (const RecoveredBook &b : books)
        n += b.readings;
    return n;
}

std::unique_ptr<SpreadsheetApp> headedWorkbook()
{
    auto app = SpreadsheetApp::create();
    app->setVisible(false);
    writeHeaderRow(*app->AddWorkbook()->worksheets(1));
    return app;
}

QStringList journalsIn(const QString &folder)
{
    QStringList out;
    const QDir dir(folder);
    const QStringList names =
        dir.entryList({QStringLiteral(".*.journal")}, QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString &name : names)
        if (isJournalFileName(name))
            out << dir.filePath(name);
    return out;
}

// A row within the line bound cannot hold a text too long for its cell, so
// no journal that reads fails its save for what it holds.
static_assert(JournalBounds{}.lineBytes < 32767);

namespace
{
// Beside the journal, under a name no later recovery picks up.
QString keepDamaged(JournalClaim &claim, const QString &path)
{
    const QString to = claim.setAside([&path](int n) {
        return path + QStringLiteral(".damaged") +
               (n > 1 ? QStringLiteral(" (%1)").arg(n) : QString());
    });
    return to.isEmpty() ? path : to;
}

// The workbook a commit line names is there, and is the file it describes.
bool standsComplete(const JournalCommit &commit)
{
    const FileIdentity there = identityOf(commit.workbook);
    return there.valid() && there.device == commit.device && there.inode == commit.inode &&
           there.size == commit.size;
}

void recoverOne(const QString &path, RecoveryReport &report)
{
    JournalClaim claim(path);
    switch (claim.state()) {
    case JournalClaim::State::InUse:
    case JournalClaim::State::Gone:
        return;
    case JournalClaim::State::Failed:
        report.unreadable << path;
        return;
    case JournalClaim::State::Empty:
        // Nothing to rebuild, nothing to keep.
        if (claim.remove())
            syncFolder(QFileInfo(path).absolutePath());
        return;
    case JournalClaim::State::Claimed:
        break;
    }
    // The rows go straight into the sheet as they are read, so that a
    // journal costs no more memory than its workbook.
    const auto app = headedWorkbook();
    Worksheet &sheet = *app->ActiveWorkbook()->worksheets(1);
    JournalReader reader([&sheet](ReadingRow &&row) { writeReadingRow(sheet, row); });
    const bool read = claim.read(reader);
    const JournalContents journal = reader.finish();
    if (!read || !journal.ok) {
        report.unreadable << path;
        return;
    }
    const QString folder = QFileInfo(path).absolutePath();
    // Its workbook was saved: the journal only had not gone yet.
    if (journal.done || (journal.commit && standsComplete(*journal.commit))) {
        if (claim.remove())
            syncFolder(folder);
        return;
    }
    const auto saveIn = [&](const QString &where) {
        return saveCommitted(
            app->ActiveWorkbook()->sheet(), where, journal.stamp,
            [&claim](const JournalCommit &c) { return claim.appendLine(journalCommitLine(c)); });
    };
    SaveResult saved = saveIn(folder);
    // A folder that can hold the journal but not the workbook (full, or
    // read-only since): the documents folder, as for any recording.
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!saved.ok && !docs.isEmpty() && QDir(docs).absolutePath() != QDir(folder).absolutePath()) {
        // Folders made for it go again when it fails there too.
        QStringList made;
        for (QString d = QDir(docs).absolutePath(); !QFileInfo::exists(d);
             d = QFileInfo(d).absolutePath())
            made << d;
        if (QDir().mkpath(docs))
            saved = saveIn(docs);
        if (!saved.ok)
            for (const QString &d : made)
                QDir().rmdir(d);
    }
    if (!saved.ok) {
        report.notSaved << path;
        return;
    }
    RecoveredBook book{path, saved.path, journal.rowCount, journal.droppedTail, {}};
    // Kept as it was found; the commit line only mattered until the
    // workbook had its name.
    if (journal.damagedLines > 0 || journal.pastBounds) {
        claim.restoreSize();
        book.damagedKept = keepDamaged(claim, path);
    } else if (!claim.remove()) {
        claim.appendLine(journalDoneLine());
    }
    syncFolder(folder);
    report.books.push_back(std::move(book));
}
} // namespace

RecoveryReport recoverJournals(const QStringList &folders)
{
    RecoveryReport report;
    QStringList seen;
    for (const QString &folder : folders) {
        const QString canonical = QFileInfo(folder).canonicalFilePath();
        if (folder.isEmpty() || canonical.isEmpty() || seen.contains(canonical))
            continue;
        seen << canonical;
        // What a save killed half-way left behind; ones being written are held.
        removeStrayPartFiles(folder);
        for (const QString &path : journalsIn(folder))
            recoverOne(path, report);
    }
    return report;
}

QString recoveryMessage(const RecoveryReport &report)
{
    // However many journals there were, the box stays small enough for its
    // OK button to be on the screen.
    constexpr qsizetype Shown = 5;
    const auto native = [](const QString &p) { return QDir::toNativeSeparators(p); };
    QStringList parts;
    const auto section = [&](QStringList lines, const QStringList &entries,
                             const QStringList &paths) {
        if (entries.isEmpty())
            return;
        if (entries.size() > Shown) {
            QStringList folders;
            for (const QString &p : paths)
                if (const QString f = native(QFileInfo(p).absolutePath()); !folders.contains(f))
                    folders << f;
            lines << RecordMsg::FilesIn.arg(entries.size()).arg(folders.join(QStringLiteral("、")));
        }
        lines << entries.first(qMin(Shown, entries.size()));
        if (entries.size() > Shown)
            lines << RecordMsg::NotListed.arg(entries.size() - Shown);
        parts << lines.join(u'\n');
    };
    const auto listed = [&](const QString &title, const QStringList &paths) {
        QStringList entries;
        for (const QString &p : paths)
            entries << native(p);
        section({title}, entries, paths);
    };

    QStringList books, bookPaths, damaged;
    for (const RecoveredBook &b : report.books) {
        books << (b.droppedTail ? RecordMsg::RecoveredBookCut : RecordMsg::RecoveredBook)
                     .arg(native(b.workbook), QString::number(b.readings));
        bookPaths << b.workbook;
        if (!b.damagedKept.isEmpty())
            damaged << b.damagedKept;
    }
    section({RecordMsg::Recovered.arg(report.readings())}, books, bookPaths);
    listed(RecordMsg::JournalDamaged, damaged);
    listed(RecordMsg::JournalUnreadable, report.unreadable);
    listed(RecordMsg::RecoveryNotSaved, report.notSaved);
    return parts.join(QStringLiteral("\n\n"));
}
