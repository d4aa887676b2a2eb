/*
 * Saves a workbook under its name in the folder and hands the path and identity of the file to the
 * caller's callback as a JournalCommit.
 */
#include "recording/core/booksave.h"
#include "recording/core/xlsxfile.h"

#include <QDir>

SaveResult saveCommitted(const RowSource &rows, const QString &folder, const QString &bookName,
                         const CommitIntent &intend)
{
    return saveWorkbookFile(rows, QDir(folder).filePath(bookName),
                            [&intend](const QString &path, const FileIdentity &file) {
                                // Calling an empty std::function would throw.
                                if (intend)
                                    intend({path, file.device, file.inode, file.size});
                            });
}
