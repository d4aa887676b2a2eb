#pragma once

#include "recording/core/journal.h"
#include "recording/core/sheetmodel.h"
#include "recording/core/xlsxfile.h"

#include <QString>
#include <functional>

// Saving a finished workbook as one step with the removal of its journal.
// The workbook is written to a hidden file beside its name and put on the
// disk; then, for the name it is about to get, `intend` records that name and
// the file's identity in the journal; then the file gets the name. A process
// killed after the rename leaves a journal that says where its workbook
// stands, so the next start removes it instead of rebuilding the workbook a
// second time.
//
// The name is folder/bookName.xlsx, or the first " (n)" after it that is
// free; a file is never replaced. `intend` may fail: the save goes on, as it
// would have without a journal.
using CommitIntent = std::function<bool(const JournalCommit &)>;
SaveResult saveCommitted(const RowSource &rows, const QString &folder, const QString &bookName,
                         const CommitIntent &intend);
