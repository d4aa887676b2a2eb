/*
 * Turns journals left on the disk back into saved workbooks and words the outcome for the user.
 * recoverJournals() walks the folders and passes each journal to recoverOne(), which claims it,
 * parses it, rebuilds the workbook in memory and saves it. A rebuilt journal is removed or renamed
 * only after that save succeeded, so a failed one leaves the rows for a later start. Results
 * gather in one RecoveryReport, which recoveryMessage() turns into text.
 */
#include "recovery.h"
#include "booksave.h"
#include "diskfiles.h"
#include "journalfile.h"
#include "recordmessages.h"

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

std::unique_ptr<SpreadsheetApp> rebuildWorkbook(const JournalContents &journal)
{
    auto app = SpreadsheetApp::create();
    app->setVisible(false);
    Worksheet &sheet = *app->AddWorkbook()->worksheets(1);
    writeHeaderRow(sheet);
    for (const ReadingRow &row : journal.rows)
        writeReadingRow(sheet, row);
    return app;
}

QStringList journalsIn(const QString &folder)
{
    QStringList out;
    const QDir dir(folder);
    // Hidden is needed because a leading dot hides a file on Unix. The pattern must end in
    // .journal, so one renamed to .journal.damaged is left out.
    const QStringList names =
        dir.entryList({QStringLiteral(".*.journal")}, QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString &name : names)
        if (isJournalFileName(name))
            out << dir.filePath(name);
    return out;
}

namespace
{
// Beside the journal, under a name no later recovery picks up.
QString keepDamaged(JournalClaim &claim, const QString &path)
{
    for (int n = 1; n < 100; ++n) {
        const QString to = path + QStringLiteral(".damaged") +
                           (n > 1 ? QStringLiteral(" (%1)").arg(n) : QString());
        if (claim.renameTo(to))
            return to;
        // A failed rename with the name still free has some other cause, which a higher number
        // would not cure. With the name taken, " (2)" is tried next, up to 99.
        if (!QFileInfo::exists(to))
            break;
    }
    return path;
}

// The workbook a commit line names is there, and is the file it describes.
bool standsComplete(const JournalCommit &commit)
{
    // The name alone proves nothing, since another file may have taken it: device, inode and size
    // must all match.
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
    case JournalClaim::State::Claimed:
        break;
    }
    const JournalContents journal = parseJournal(claim.bytes());
    if (!journal.ok) {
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
    const auto app = rebuildWorkbook(journal);
    // Each try can note its target in the journal, so a start after a crash can check through
    // standsComplete() whether the workbook got there.
    const auto saveIn = [&](const QString &where) {
        return saveCommitted(
            *app->ActiveWorkbook(), where, journal.stamp,
            [&claim](const JournalCommit &c) { return claim.appendLine(journalCommitLine(c)); });
    };
    SaveResult saved = saveIn(folder);
    // A folder that can hold the journal but not the workbook (full, or
    // read-only since): the documents folder, as for any recording.
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!saved.ok && !docs.isEmpty() && QDir(docs).absolutePath() != QDir(folder).absolutePath()) {
        // Folders made for it go again when it fails there too.
        QStringList made;
        // Gathered before mkpath() creates them, and deepest first: with only /home there,
        // /home/a/b gives /home/a/b, then /home/a. rmdir() takes empty folders only, so the inner
        // one has to go first.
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
    RecoveredBook book{path, saved.path, int(journal.rows.size()), journal.droppedTail, {}};
    // Kept as it was found; the commit line only mattered until the
    // workbook had its name.
    if (journal.damagedLines > 0) {
        claim.restoreSize();
        book.damagedKept = keepDamaged(claim, path);
    } else if (!claim.remove()) {
        // A journal that cannot be removed is marked done, so that the next start does not build a
        // second workbook from it.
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
        // Resolves links, so a folder reached by two paths is read once. The result is empty for a
        // folder that does not exist, which is skipped.
        const QString canonical = QFileInfo(folder).canonicalFilePath();
        if (folder.isEmpty() || canonical.isEmpty() || seen.contains(canonical))
            continue;
        seen << canonical;
        for (const QString &path : journalsIn(folder))
            recoverOne(path, report);
    }
    return report;
}

// Empty when there is nothing to tell. A workbook from a damaged journal counts among the
// recovered ones, and its kept journal is listed again under the damaged.
QString recoveryMessage(const RecoveryReport &report)
{
    QStringList parts;
    const auto native = [](const QString &p) { return QDir::toNativeSeparators(p); };
    if (!report.books.empty()) {
        QStringList lines{RecordMsg::Recovered.arg(report.readings())};
        // One arg() call fills both places, so a %2 inside a path is not taken for a placeholder.
        for (const RecoveredBook &b : report.books)
            lines << (b.droppedTail ? RecordMsg::RecoveredBookCut : RecordMsg::RecoveredBook)
                         .arg(native(b.workbook), QString::number(b.readings));
        parts << lines.join(u'\n');
    }
    QStringList damaged;
    for (const RecoveredBook &b : report.books)
        if (!b.damagedKept.isEmpty())
            damaged << native(b.damagedKept);
    const auto section = [&](const QString &title, const QStringList &paths) {
        if (paths.isEmpty())
            return;
        QStringList lines{title};
        for (const QString &p : paths)
            lines << native(p);
        parts << lines.join(u'\n');
    };
    section(RecordMsg::JournalDamaged, damaged);
    section(RecordMsg::JournalUnreadable, report.unreadable);
    section(RecordMsg::RecoveryNotSaved, report.notSaved);
    return parts.join(QStringLiteral("\n\n"));
}
