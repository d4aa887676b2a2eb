// The real program, recording from the simulated module, killed with SIGKILL
// and started again: the workbook rebuilt at start-up holds every reading
// recorded up to a second before the kill, as the window showed it.
#include "recording/core/recordmessages.h"
#include "recording/tests/faultyfolder.h"
#include "testing/readback.h"
#include "testing/scratch.h"
#include "testing/simrunner.h"
#include "testing/testhostrun.h"
#include "testing/waituntil.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

namespace
{

// The simulated module's registers, and the texts the window shows for them.
const QString Values = QStringLiteral("23456,789,4321");
const QStringList Shown{"23.456V", "0.789mA", "4.321W"};
const QStringList Header{"序号", "时间", "电压", "电流", "功率"};

// Milliseconds of the monotonic clock, as the simulator logs its requests.
double monotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

std::string text(const QStringList &lines)
{
    return lines.join(QStringLiteral(" | ")).toStdString();
}

// A scratch folder with com.txt selecting COM1, a recording folder, and the
// simulated module on COM1 logging the arrival of each request.
class Kill : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        books = folder.filePath("books");
        ASSERT_TRUE(QDir().mkpath(books));
        ASSERT_TRUE(writeSettingsFile(folder.path()));
        log = folder.filePath("requests.log");
        ASSERT_TRUE(sim.start({"--values", Values, "--log-requests", log, "--link", "COM1"}));
    }

    bool waitForRequests(qsizetype n, int timeoutMs = 15000)
    {
        return waitUntil([&] { return simtest::requestTimes(log).size() >= n; }, timeoutMs);
    }
    QStringList files() const
    {
        return QDir(books).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }
    bool journalThere() const
    {
        return !QDir(books).entryList({".*.journal"}, QDir::Files | QDir::Hidden).isEmpty();
    }
    // The serial numbers of the workbook, which must be 1 to n.
    void expectWholeBook(const QString &workbook, int atLeast)
    {
        const ReadBook book = readBack(workbook);
        ASSERT_TRUE(book.error.isEmpty()) << book.error.toStdString();
        EXPECT_EQ(book.shownRow(1), Header);
        EXPECT_GE(book.maxRow - 1, atLeast);
        for (int r = 2; r <= book.maxRow; ++r) {
            EXPECT_EQ(book.shownRow(r).value(0), QString::number(r - 1));
            EXPECT_EQ(book.shownRow(r).mid(2), Shown) << "row " << r;
        }
    }

    // Killed with the workbook named and its journal still there: the next
    // start removes the journal, says nothing and leaves the workbook whole.
    void expectNextStartOnlyRemovesTheJournal(const QString &bookName, int atLeast)
    {
        ASSERT_TRUE(QFile::exists(books + '/' + bookName + ".xlsx"));
        ASSERT_TRUE(journalThere());

        TestHostRun again(folder.path(), books);
        ASSERT_TRUE(waitUntil([&] { return !journalThere(); }, 15000));
        again.process().terminate();
        ASSERT_TRUE(again.process().waitForFinished(10000));
        EXPECT_EQ(text(again.linesStarting("message: ")), "") << again.log().toStdString();
        EXPECT_EQ(text(files()), bookName.toStdString() + ".xlsx");
        expectWholeBook(books + '/' + bookName + ".xlsx", atLeast);
    }

    QTemporaryDir folder;
    QString books, log;
    simtest::SimProcess sim;
};

TEST_F(Kill, RecoveryRebuildsTheRecordingUpToASecondBeforeTheKill)
{
    QString bookName;
    double killedAt = 0;
    {
        TestHostRun host(folder.path(), books, TestHostOptions().autostart());
        bookName = host.waitForLine("autostart: recording ", 15000);
        ASSERT_FALSE(bookName.isEmpty()) << host.log().toStdString();
        // A few seconds of readings, two a second.
        ASSERT_TRUE(waitForRequests(8)) << host.log().toStdString();
        killedAt = monotonicMs();
        host.process().kill();
        ASSERT_TRUE(host.process().waitForFinished(5000));
        ASSERT_EQ(host.process().exitStatus(), QProcess::CrashExit);
    }
    EXPECT_FALSE(QFile::exists(books + '/' + bookName + ".xlsx"));
    const QList<double> requests = simtest::requestTimes(log);
    // A poll's row is written when its reply is checked, 300 ms after it.
    const qsizetype mustHave = std::count_if(requests.begin(), requests.end(),
                                             [&](double t) { return t <= killedAt - 1300; });
    ASSERT_GE(mustHave, 4);

    TestHostRun again(folder.path(), books);
    const QString message = again.waitForLine("message: ", 15000);
    ASSERT_FALSE(message.isNull()) << again.log().toStdString();
    const QString workbook = books + '/' + bookName + ".xlsx";
    ASSERT_TRUE(QFile::exists(workbook)) << message.toStdString();

    const ReadBook book = readBack(workbook);
    ASSERT_TRUE(book.error.isEmpty()) << book.error.toStdString();
    const int rows = book.maxRow - 1;
    std::printf("kill: %d readings recovered, %lld polled up to 1.3 s before the kill, %lld in "
                "all; \"%s\"\n",
                rows, qlonglong(mustHave), qlonglong(requests.size()), qUtf8Printable(message));
    EXPECT_GE(rows, mustHave);
    EXPECT_LE(rows, requests.size());
    // The message says how many readings came back, and where they are.
    EXPECT_TRUE(message.contains(QString::number(rows))) << message.toStdString();
    EXPECT_TRUE(message.contains(books)) << message.toStdString();
    EXPECT_EQ(book.shownRow(1), Header);
    QDateTime previous = QDateTime::fromString(bookName, "yyyy-MM-dd_hh时mm分ss秒");
    ASSERT_TRUE(previous.isValid());
    for (int r = 2; r <= rows + 1; ++r) {
        const QStringList row = book.shownRow(r);
        EXPECT_EQ(row.value(0), QString::number(r - 1));
        const QDateTime at = QDateTime::fromString(row.value(1), "yyyy-MM-dd  hh:mm:ss");
        EXPECT_TRUE(at >= previous && at <= QDateTime::currentDateTime())
            << row.value(1).toStdString();
        previous = at;
        EXPECT_EQ(row.mid(2), Shown) << "row " << r;
    }
    // The journal goes once its workbook is on the disk.
    EXPECT_EQ(QDir(books).entryList(QDir::Files | QDir::Hidden), QStringList{bookName + ".xlsx"});

    // And the program closes normally afterwards.
    again.process().terminate();
    ASSERT_TRUE(again.process().waitForFinished(10000));
    EXPECT_EQ(again.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(again.process().exitCode(), 0);
}

// The recording folder is removed and made again while the program records:
// the journal is written anew there with every row, so a kill loses nothing.
TEST_F(Kill, FolderRemovedAndRecreatedThenKilled)
{
    QString bookName;
    double killedAt = 0;
    {
        TestHostRun host(folder.path(), books, TestHostOptions().autostart());
        bookName = host.waitForLine("autostart: recording ", 15000);
        ASSERT_FALSE(bookName.isEmpty()) << host.log().toStdString();
        ASSERT_TRUE(waitForRequests(4)) << host.log().toStdString();
        ASSERT_TRUE(journalThere());
        ASSERT_TRUE(QDir(books).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(books));
        const qsizetype before = simtest::requestTimes(log).size();
        ASSERT_TRUE(waitUntil([&] { return journalThere(); }, 15000)) << host.log().toStdString();
        ASSERT_TRUE(waitForRequests(before + 4)) << host.log().toStdString();
        const QString told = host.waitForLine("message: ", 5000);
        EXPECT_TRUE(told.startsWith(RecordMsg::JournalReplaced)) << told.toStdString();
        killedAt = monotonicMs();
        host.process().kill();
        ASSERT_TRUE(host.process().waitForFinished(5000));
    }
    const QList<double> requests = simtest::requestTimes(log);
    const auto mustHave = int(std::count_if(requests.begin(), requests.end(),
                                            [&](double t) { return t <= killedAt - 1300; }));

    TestHostRun again(folder.path(), books);
    const QString message = again.waitForLine("message: ", 15000);
    ASSERT_FALSE(message.isNull()) << again.log().toStdString();
    EXPECT_TRUE(message.startsWith(RecordMsg::Recovered.section(u'，', 0, 0)))
        << message.toStdString();
    // Every reading, from before the folder went too, in one workbook.
    expectWholeBook(books + '/' + bookName + ".xlsx", mustHave);
    EXPECT_EQ(text(files()), bookName.toStdString() + ".xlsx");
    EXPECT_TRUE(QDir(folder.filePath("home/Documents")).isEmpty());
}

// Killed after the finished workbook got its name and before its journal
// went: the next start removes the journal instead of writing the workbook
// a second time. Once for a save, once for a recovery save.
TEST_F(Kill, BetweenRenameAndJournalRemovalOfASave)
{
    QString bookName;
    {
        TestHostRun host(
            folder.path(), books,
            TestHostOptions().autostart().diskShim("QUORVEL_KILL_AFTER_RENAME", ".xlsx"));
        bookName = host.waitForLine("autostart: recording ", 15000);
        ASSERT_FALSE(bookName.isEmpty()) << host.log().toStdString();
        ASSERT_TRUE(waitForRequests(4)) << host.log().toStdString();
        // Closed the normal way, which saves the workbook.
        host.process().terminate();
        ASSERT_TRUE(host.process().waitForFinished(15000));
        ASSERT_EQ(host.process().exitStatus(), QProcess::CrashExit) << host.log().toStdString();
    }
    expectNextStartOnlyRemovesTheJournal(bookName, 3);
}

TEST_F(Kill, BetweenRenameAndJournalRemovalOfARecoverySave)
{
    QString bookName;
    {
        TestHostRun host(folder.path(), books, TestHostOptions().autostart());
        bookName = host.waitForLine("autostart: recording ", 15000);
        ASSERT_FALSE(bookName.isEmpty()) << host.log().toStdString();
        ASSERT_TRUE(waitForRequests(6)) << host.log().toStdString();
        host.process().kill();
        ASSERT_TRUE(host.process().waitForFinished(5000));
    }
    {
        // Start-up recovery writes the workbook and is killed at its rename.
        TestHostRun recovering(folder.path(), books,
                               TestHostOptions().diskShim("QUORVEL_KILL_AFTER_RENAME", ".xlsx"));
        ASSERT_TRUE(recovering.process().waitForFinished(15000));
        ASSERT_EQ(recovering.process().exitStatus(), QProcess::CrashExit);
    }
    expectNextStartOnlyRemovesTheJournal(bookName, 2);
}

// Each flush of the disk takes 400 ms longer: polling goes on as before and
// every reading judged before the close is in the workbook.
TEST_F(Kill, SlowDiskLosesNoReading)
{
    TestHostRun host(folder.path(), books,
                     TestHostOptions().autostart().diskShim("QUORVEL_SLOW_SYNC_MS", "400"));
    const QString bookName = host.waitForLine("autostart: recording ", 15000);
    ASSERT_FALSE(bookName.isEmpty()) << host.log().toStdString();
    ASSERT_TRUE(waitForRequests(12)) << host.log().toStdString();
    const double closedAt = monotonicMs();
    host.process().terminate();
    ASSERT_TRUE(host.process().waitForFinished(30000));
    ASSERT_EQ(host.process().exitStatus(), QProcess::NormalExit) << host.log().toStdString();
    const QList<double> requests = simtest::requestTimes(log);
    // Checked 300 ms after its request; a little more for a loaded machine.
    const auto judged = int(std::count_if(requests.begin(), requests.end(),
                                          [&](double t) { return t + 350 < closedAt; }));
    const ReadBook book = readBack(books + '/' + bookName + ".xlsx");
    ASSERT_TRUE(book.error.isEmpty()) << book.error.toStdString();
    EXPECT_GE(book.maxRow - 1, judged);
    EXPECT_LE(book.maxRow - 1, requests.size());
    expectWholeBook(books + '/' + bookName + ".xlsx", judged);
    EXPECT_EQ(text(host.linesStarting("message: ")), "") << host.log().toStdString();
    EXPECT_EQ(text(files()), bookName.toStdString() + ".xlsx");
}

// Flushes so slow that the journal falls seconds behind: said once, and no
// reading is dropped from it.
TEST_F(Kill, JournalFallingBehindIsToldOnce)
{
    TestHostRun host(folder.path(), books,
                     TestHostOptions().autostart().diskShim("QUORVEL_SLOW_SYNC_MS", "2500"));
    ASSERT_FALSE(host.waitForLine("autostart: recording ", 15000).isEmpty());
    const QString told = host.waitForLine("message: ", 30000);
    const QString lagging = RecordMsg::JournalLagging.section(u'，', 0, 0);
    EXPECT_TRUE(told.startsWith(lagging)) << host.log().toStdString();
    const qsizetype seen = simtest::requestTimes(log).size();
    ASSERT_TRUE(waitForRequests(seen + 6)) << host.log().toStdString();
    EXPECT_EQ(host.linesStarting("message: ").size(), 1) << host.log().toStdString();
}

// The program folder cannot hold the recording from the start, though a
// short name fits in it: the journal goes to the documents folder, so the
// next start after a kill finds every reading there.
enum class StartFault { FullTmpfs, ReadOnly, NameTooLong };

class KillInAFaultyFolder : public Kill, public ::testing::WithParamInterface<StartFault>
{
};

TEST_P(KillInAFaultyFolder, EveryReadingInOneWorkbookAfterTheNextStart)
{
    QString app = books;
    std::unique_ptr<Tmpfs> tmpfs;
    std::unique_ptr<ReadOnlyFolder> readOnly;
    switch (GetParam()) {
    case StartFault::FullTmpfs:
        tmpfs = std::make_unique<Tmpfs>(app, 64);
        if (!tmpfs->ok())
            GTEST_SKIP() << "needs a tmpfs of its own (root)";
        ASSERT_TRUE(fillUp(app, 0));
        break;
    case StartFault::ReadOnly:
        readOnly = std::make_unique<ReadOnlyFolder>(app);
        if (!readOnly->ok())
            GTEST_SKIP() << "cannot make a folder read-only here (root without the right to)";
        break;
    case StartFault::NameTooLong:
        app = deepFolder(folder.filePath("deep"));
        ASSERT_FALSE(app.isEmpty());
        break;
    }
    const QString docs = folder.filePath("home/Documents");
    QString bookName;
    double killedAt = 0;
    {
        TestHostRun host(folder.path(), app, TestHostOptions().autostart());
        bookName = host.waitForLine("autostart: recording ", 15000);
        ASSERT_FALSE(bookName.isEmpty()) << host.log().toStdString();
        ASSERT_TRUE(waitForRequests(6)) << host.log().toStdString();
        killedAt = monotonicMs();
        host.process().kill();
        ASSERT_TRUE(host.process().waitForFinished(5000));
        EXPECT_EQ(text(host.linesStarting("message: ")), "");
    }
    const QList<double> requests = simtest::requestTimes(log);
    const auto mustHave = int(std::count_if(requests.begin(), requests.end(),
                                            [&](double t) { return t <= killedAt - 1300; }));

    TestHostRun again(folder.path(), app);
    const QString message = again.waitForLine("message: ", 15000);
    ASSERT_FALSE(message.isNull()) << again.log().toStdString();
    EXPECT_TRUE(message.contains(docs)) << message.toStdString();
    expectWholeBook(docs + '/' + bookName + ".xlsx", mustHave);
    EXPECT_EQ(text(QDir(docs).entryList(QDir::Files | QDir::Hidden)),
              bookName.toStdString() + ".xlsx");
    EXPECT_EQ(text(QDir(app).entryList({"*.xlsx", ".*.journal"}, QDir::Files | QDir::Hidden)), "");
    again.process().terminate();
    ASSERT_TRUE(again.process().waitForFinished(10000));
}

INSTANTIATE_TEST_SUITE_P(Folders, KillInAFaultyFolder,
                         ::testing::Values(StartFault::FullTmpfs, StartFault::ReadOnly,
                                           StartFault::NameTooLong),
                         [](const ::testing::TestParamInfo<StartFault> &info) {
                             switch (info.param) {
                             case StartFault::FullTmpfs:
                                 return "FullTmpfs";
                             case StartFault::ReadOnly:
                                 return "ReadOnly";
                             case StartFault::NameTooLong:
                                 return "NameTooLong";
                             }
                             return "";
                         });

} // namespace
