#include "booksave.h"
#include "diskfiles.h"
#include "recordformat.h"
#include "xlsxfile.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

SaveResult saveCommitted(const Workbook &book, const QString &folder, const QString &bookName,
                         const CommitIntent &intend)
{
    const QString wanted = numberedPath(folder, bookName, 1);
    // Created here so that the workbook gets the usual permissions (0666 less
    // the umask).
    QString tmpName, error;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString name = QDir(folder).filePath(
            QStringLiteral(".%1.%2.part")
                .arg(bookName)
                .arg(QRandomGenerator::global()->generate(), 8, 16, QChar(u'0')));
        QFile f(name);
        if (f.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            tmpName = name;
            break;
        }
        // Only a name taken by chance is worth another try.
        if (!f.exists()) {
            error = f.errorString();
            break;
        }
    }
    if (tmpName.isEmpty())
        return {false, wanted, error.isEmpty() ? QStringLiteral("no temporary name") : error};
    // Whatever goes wrong from here, no partial file stays behind.
    struct Cleanup {
        QString name;
        ~Cleanup()
        {
            if (!name.isEmpty())
                QFile::remove(name);
        }
    } cleanup{tmpName};

    const SaveResult written = writeXlsx(book, tmpName);
    if (!written.ok)
        return {false, wanted, written.error};

    // On the disk before it gets its name, so a crash leaves either the whole
    // workbook under that name or none.
    FileIdentity identity;
    {
        QFile f(tmpName);
        if (f.open(QIODevice::ReadOnly) && syncAll(int(f.handle())))
            identity = identityOf(int(f.handle()));
        if (!identity.valid())
            return {false, wanted, QStringLiteral("cannot flush the workbook to disk")};
    }

    // Another instance may take a name at any moment; a name that is taken
    // is never replaced, the next is tried.
    for (int n = 1; n < 100000; ++n) {
        const QString path = numberedPath(folder, bookName, n);
        if (identityOf(path).valid())
            continue;
        if (intend)
            intend({path, identity.device, identity.inode, identity.size});
        switch (renameNoReplace(tmpName, path, &error)) {
        case RenameResult::Renamed:
            cleanup.name.clear();
            // The name has to be on the disk too before the journal goes.
            syncFolder(folder);
            return {true, path, {}};
        case RenameResult::Taken:
            continue;
        case RenameResult::Failed:
            return {false, path, error};
        }
    }
    return {false, wanted, QStringLiteral("no free file name")};
}
