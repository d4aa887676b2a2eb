// The recording's file calls on Windows: names beyond ASCII, renames that
// never replace, locks that stop a second writer but no reader, removal of
// an open file, a folder that is gone, and a journal that outlives a killed
// process and comes back as a workbook.

#include "recording/core/appendlog.h"
#include "recording/core/bookrows.h"
#include "recording/core/diskfiles.h"
#include "recording/core/journal.h"
#include "recording/core/journalfile.h"
#include "recording/core/recordformat.h"
#include "recording/core/recovery.h"
#include "recording/core/xlsxfile.h"
#include "testing/printto.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <windows.h>

namespace
{
const QString Stamp = QStringLiteral("2024-03-05_14时07分09秒");

// A folder as a user's might be named, under a fresh scratch folder.
struct UserFolder {
    QTemporaryDir scratch;
    QString path;
    UserFolder()
    {
        path = QDir(scratch.path()).filePath(QStringLiteral("张三/文档"));
        QDir().mkpath(path);
    }
    QString file(const QString &name) const { return QDir(path).filePath(name); }
};

QByteArray contentsOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

int writeNew(const QString &path, const QByteArray &bytes)
{
    const int fd = openFile(path, OpenReadWrite | OpenCreate);
    if (fd >= 0 && (!writeAll(fd, bytes.constData(), bytes.size()) || !syncData(fd))) {
        closeFile(fd);
        return -1;
    }
    return fd;
}

ReadingRow row(int serial)
{
    const QDateTime t0(QDate(2024, 3, 5), QTime(14, 7, 9));
    return {serial, localStamp(t0.addSecs(serial)), {"12.345V", "0.123mA", "1.234W"}, u'.'};
}
} // namespace

TEST(WindowsFiles, NamesBeyondAsciiWriteReadAndRename)
{
    UserFolder dir;
    const QString from = dir.file(QStringLiteral("读数.part"));
    const int fd = writeNew(from, "第一行\r\n");
    ASSERT_GE(fd, 0) << lastSystemError().toStdString();
    EXPECT_TRUE(identityOf(fd).regular);
    EXPECT_EQ(identityOf(fd).size, QByteArray("第一行\r\n").size());
    char back[64] = {};
    EXPECT_EQ(readAt(fd, back, sizeof back, 0), QByteArray("第一行\r\n").size());
    EXPECT_EQ(QByteArray(back), QByteArray("第一行\r\n"));
    closeFile(fd);

    QString error;
    const QString to = dir.file(QStringLiteral("2024-03-05_14时07分09秒.xlsx"));
    EXPECT_EQ(renameNoReplace(from, to, &error), RenameResult::Renamed) << error.toStdString();
    EXPECT_EQ(contentsOf(to), QByteArray("第一行\r\n"));
    EXPECT_FALSE(QFile::exists(from));
}

TEST(WindowsFiles, RenamingNeverReplacesButReplacingDoes)
{
    UserFolder dir;
    const QString taken = dir.file(QStringLiteral("book.xlsx"));
    const QString fresh = dir.file(QStringLiteral("fresh"));
    closeFile(writeNew(taken, "kept"));
    closeFile(writeNew(fresh, "new"));
    QString error;
    EXPECT_EQ(renameNoReplace(fresh, taken, &error), RenameResult::Taken);
    EXPECT_EQ(contentsOf(taken), QByteArray("kept"));
    EXPECT_EQ(contentsOf(fresh), QByteArray("new"));

    EXPECT_TRUE(renameReplacing(fresh, taken, &error)) << error.toStdString();
    EXPECT_EQ(contentsOf(taken), QByteArray("new"));
    EXPECT_FALSE(QFile::exists(fresh));
}

TEST(WindowsFiles, ALockStopsASecondHolderButNoReader)
{
    UserFolder dir;
    const QString path = dir.file(QStringLiteral("journal"));
    const int first = writeNew(path, "header\n");
    ASSERT_GE(first, 0);
    ASSERT_EQ(lockFile(first, false), LockResult::Locked);

    const int second = openFile(path, OpenRead);
    ASSERT_GE(second, 0);
    EXPECT_EQ(lockFile(second, false), LockResult::Busy);
    EXPECT_EQ(lockShared(second), LockResult::Busy);
    // Windows' locks are mandatory: ours is past the end, so the rows stay
    // readable to anyone.
    EXPECT_EQ(contentsOf(path), QByteArray("header\n"));
    closeFile(first);
    EXPECT_EQ(lockShared(second), LockResult::Locked);
    closeFile(second);
}

TEST(WindowsFiles, AppendsGoToTheEndAndCutsWork)
{
    UserFolder dir;
    const QString path = dir.file(QStringLiteral("spool"));
    closeFile(writeNew(path, "one\n"));
    const int fd = openFile(path, OpenReadWrite | OpenAlways | OpenAppend);
    ASSERT_GE(fd, 0);
    char back[4];
    ASSERT_EQ(readAt(fd, back, 2, 0), 2); // a read moves no write
    ASSERT_TRUE(writeAll(fd, "two\n", 4));
    EXPECT_EQ(contentsOf(path), QByteArray("one\ntwo\n"));
    ASSERT_TRUE(truncateFile(fd, 4));
    ASSERT_TRUE(writeAll(fd, "three\n", 6));
    EXPECT_EQ(contentsOf(path), QByteArray("one\nthree\n"));
    closeFile(fd);
}

// The log under the journal and the spool: a record cut short is cut off,
// a second holder is refused while the first has it, a folder in its place
// is refused, and a damaged file goes aside under a Chinese name while it
// is open.
TEST(WindowsFiles, TheAppendLogHoldsItsFileAndSetsItAside)
{
    UserFolder dir;
    const QString path = dir.file(QStringLiteral("日志"));
    closeFile(writeNew(path, "one\ntw"));
    AppendLogOptions o;
    o.what = QStringLiteral("the log");
    o.cutTornTail = true;
    AppendLog log;
    QString error;
    ASSERT_EQ(log.open(path, o, &error), AppendLog::Opened::Ok) << error.toStdString();
    EXPECT_EQ(log.tornBytes(), 2);
    ASSERT_TRUE(log.append("two\n"));
    EXPECT_EQ(contentsOf(path), QByteArray("one\ntwo\n"));
    AppendLog second;
    EXPECT_EQ(second.open(path, o, &error), AppendLog::Opened::Busy);
    EXPECT_EQ(second.open(dir.path, o, &error), AppendLog::Opened::NotRegular);
    EXPECT_TRUE(error.contains(QLatin1String("a folder"))) << error.toStdString();
    const QString aside =
        log.setAside([&](int n) { return path + QStringLiteral(".坏-%1").arg(n); });
    EXPECT_EQ(aside, path + QStringLiteral(".坏-1"));
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(log.contents(), QByteArray("one\ntwo\n"));
    log.close();
    EXPECT_EQ(contentsOf(aside), QByteArray("one\ntwo\n"));
}

TEST(WindowsFiles, AnOpenFileCanLoseItsName)
{
    UserFolder dir;
    const QString path = dir.file(QStringLiteral("journal"));
    const int fd = writeNew(path, "rows\n");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(removeName(path));
    // The data stays readable through the open file meanwhile.
    char back[8] = {};
    EXPECT_EQ(readAt(fd, back, sizeof back, 0), 5);
    EXPECT_TRUE(removeName(path)); // gone already counts as removed
    closeFile(fd);
    EXPECT_FALSE(QFile::exists(path));
}

TEST(WindowsFiles, AVanishedFolderIsTheFoldersFault)
{
    UserFolder dir;
    ASSERT_TRUE(QDir(dir.path).removeRecursively());
    EXPECT_LT(openFile(dir.file(QStringLiteral("new")), OpenReadWrite | OpenCreate), 0);
    EXPECT_TRUE(lastErrorIsMissing());
    EXPECT_TRUE(lastErrorIsFolders());
    EXPECT_FALSE(lastSystemError().isEmpty());
    EXPECT_EQ(freeBytes(dir.path), -1);
}

TEST(WindowsFiles, AWorkbookIsSavedUnderItsChineseNameAndNeverOverAnother)
{
    UserFolder dir;
    SheetModel sheet;
    writeHeaderRow(sheet);
    for (int i = 1; i <= 3; ++i)
        writeReadingRow(sheet, row(i));
    const QString base = dir.file(Stamp);
    const SaveResult first = saveWorkbookFile(sheet, base);
    ASSERT_TRUE(first.ok) << first.error.toStdString();
    EXPECT_EQ(first.path, base + QStringLiteral(".xlsx"));
    const SaveResult second = saveWorkbookFile(sheet, base);
    ASSERT_TRUE(second.ok) << second.error.toStdString();
    EXPECT_EQ(second.path, base + QStringLiteral(" (2).xlsx"));
    EXPECT_TRUE(QFile::exists(second.path));
}

TEST(WindowsFiles, AProgramFolderThatCannotTakeFilesFallsBackToDocuments)
{
    UserFolder dir;
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    ASSERT_FALSE(docs.isEmpty());
    const FolderChoice mine = chooseFolder(dir.path);
    EXPECT_TRUE(mine.usable);
    EXPECT_FALSE(mine.fallback);
    EXPECT_EQ(mine.folder, dir.path);
    const FolderChoice gone = chooseFolder(dir.file(QStringLiteral("没有")));
    EXPECT_TRUE(gone.usable);
    EXPECT_TRUE(gone.fallback);
    EXPECT_EQ(QDir(gone.folder), QDir(docs));
}

// The child: a recording's journal of `rows` rows, flushed, then the
// process ends at once, as a kill or a power cut would end it.
int writeJournalAndDie(const QString &folder, int rows)
{
    QString error;
    auto journal = JournalFile::create(folder, Stamp, &error);
    if (!journal)
        return 3;
    for (int i = 1; i <= rows; ++i)
        journal->append(row(i));
    journal->sync();
    ::TerminateProcess(::GetCurrentProcess(), 9);
    return 4;
}

TEST(WindowsFiles, AJournalOutlivesAKilledProcessAndBecomesAWorkbook)
{
    UserFolder dir;
    constexpr int Rows = 25;
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--write-journal-and-die"), dir.path, QString::number(Rows)});
    ASSERT_TRUE(child.waitForFinished(60000));
    ASSERT_EQ(child.exitCode(), 9);
    ASSERT_EQ(journalsIn(dir.path).size(), 1);

    const RecoveryReport report = recoverJournals({dir.path});
    ASSERT_EQ(report.books.size(), 1u) << recoveryMessage(report).toStdString();
    EXPECT_EQ(report.books[0].readings, Rows);
    EXPECT_TRUE(QFile::exists(report.books[0].workbook));
    EXPECT_TRUE(journalsIn(dir.path).isEmpty());
    // Kept for the Linux side to read back with openpyxl.
    const QString keep = qEnvironmentVariable("QUORVEL_KEEP_WORKBOOK");
    if (!keep.isEmpty()) {
        QFile::remove(keep);
        EXPECT_TRUE(QFile::copy(report.books[0].workbook, keep));
    }
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 4 && args[1] == QLatin1String("--write-journal-and-die"))
        return writeJournalAndDie(args[2], args[3].toInt());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
