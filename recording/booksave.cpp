/*
 * Joins folder and book name into a path, has the book's sheet written there, and relays the
 * reported path and file identity to the caller's callback, if one is set.
 */
#include "recording/booksave.h"
#include "recording/xlsxfile.h"

#include <QDir>

SaveResult saveCommitted(const Workbook &book, const QString &folder, const QString &bookName,
                         const CommitIntent &intend)
{
    return saveWorkbookFile(book.sheet(), QDir(folder).filePath(bookName),
                            [&intend](const QString &path, const FileIdentity &file) {
                                if (intend)
                                    intend({path, file.device, file.inode, file.size});
                            });
}
