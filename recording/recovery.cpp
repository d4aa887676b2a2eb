#include "recovery.h"
#include "diskfiles.h"
#include "journalfile.h"
#include "partfile.h"
#include "recordmessages.h"

#include <QDir>
#include <QFileInfo>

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
    for (int n = 1; n < 100; ++n) {
        QString to = path + QStringLiteral(".damaged") +
                     (n > 1 ? QStringLiteral(" (%1)").arg(n) : QString());
        if (claim.renameTo(to))
            return to;
        if (!QFileInfo::exists(to))
            break;
    }
    return path;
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
    // The rows go straight into the sheet as they are read, so that a
    // journal costs no more memory than its workbook.
    const auto app = rebuildWorkbook({});
    Worksheet &sheet = *app->ActiveWorkbook()->worksheets(1);
    JournalReader reader([&sheet](ReadingRow &&row) { writeReadingRow(sheet, row); });
    const bool read = claim.read(reader);
    const JournalContents journal = reader.finish();
    if (!read || !journal.ok) {
        report.unreadable << path;
        return;
    }
    const QString folder = QFileInfo(path).absolutePath();
    const SaveResult saved = app->ActiveWorkbook()->SaveAs(folder + u'/' + journal.stamp);
    if (!saved.ok) {
        report.notSaved << path;
        return;
    }
    RecoveredBook book{path, saved.path, journal.rowCount, journal.droppedTail, {}};
    if (journal.damagedLines > 0 || journal.pastBounds)
        book.damagedKept = keepDamaged(claim, path);
    else
        claim.remove();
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
