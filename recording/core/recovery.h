#pragma once

#include "recording/core/journal.h"
#include "recording/core/spreadsheet.h"

#include <QStringList>
#include <memory>
#include <vector>

// Start-up recovery: the workbooks of recordings that ended without a save,
// rebuilt from their journals.

struct RecoveredBook {
    QString journal;  // where the journal was
    QString workbook; // the workbook written from it
    int readings = 0;
    bool droppedTail = false; // a half-written last line was left out
    QString damagedKept;      // a journal with damaged lines is kept here; empty otherwise
};

struct RecoveryReport {
    std::vector<RecoveredBook> books;
    QStringList unreadable; // journals that could not be read, left as they are
    QStringList notSaved;   // journals whose workbook could not be written, left for next time
    int readings() const;
    bool empty() const { return books.empty() && unreadable.isEmpty() && notSaved.isEmpty(); }
};

// A hidden workbook with the header row, ready for a journal's readings.
std::unique_ptr<SpreadsheetApp> headedWorkbook();

// The journals in folder, oldest name first.
QStringList journalsIn(const QString &folder);

// For each journal left behind in folders: rebuilds its workbook, saves it
// beside the journal under the journal's stamp (never replacing a file), or
// in the documents folder when the journal's folder cannot take it, and
// removes the journal once the workbook is on the disk. Journals being
// written by a running recording are left alone, and a journal that cannot be
// read is never removed. A journal whose workbook was saved already (marked
// done, or named in its commit line and standing complete) is removed
// without rebuilding; one that cannot be removed is marked done. Part files
// of saves that were cut short are removed from the same folders, unless a
// running save holds them.
RecoveryReport recoverJournals(const QStringList &folders);

// What recovery tells the user; empty when there is nothing to tell.
QString recoveryMessage(const RecoveryReport &report);
