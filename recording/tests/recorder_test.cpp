// The recording button and the workbook procedures on real widgets, with the
// saved files read back by openpyxl.
#include "recording/core/recordformat.h"
#include "recording/core/recordmessages.h"
#include "recording/recorder.h"
#include "recording/tests/recorderbench.h"
#include "testing/filelimit.h"
#include "testing/readback.h"
#include "testing/scratch.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace
{
// Expected cell texts for rows recorded without a call to show(): the rollover test finds Volts in
// such a row.
const QString Volts = QStringLiteral("12.345V"), MilliAmps = QStringLiteral("0.123mA"),
              Watts = QStringLiteral("1.234W");

// Queued messages already posted are delivered; nothing else is waited for.
void deliverPosted()
{
    // Without arguments this delivers what is queued for all receivers, but it does not wait for
    // later events. A check that no further message came therefore needs it first: a message still
    // in the queue would otherwise go unseen and the check would pass.
    QCoreApplication::sendPostedEvents();
}
} // namespace

// Drives the recorder through a Bench of real buttons and a clock set by the test. A normal round
// is: click command2 to start, readings() for rows, stopPolling() to bring the caption to Save,
// click again, then waitForSaves(), since the save can still be running when the click returns.
// Only after that are savedFiles() and the files on disk worth checking. Messages can come later
// still, through the event loop. Every test gets a scratch folder of its own, and its Bench, being
// a local, is gone before cleanup() drops that folder.
class RecorderTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<ScratchHome> dir;

    // Valid only between init() and cleanup(), while dir is set.
    QString path(const QString &name) const { return dir->filePath(name); }
    // A regular file: nothing can be created below it, not even by root.
    QString blocker()
    {
        QFile f(path("blocker"));
        // Created on the first call and merely named on later ones. A call after a test has
        // removed the file would create it again, so tests that later free the place keep the
        // folder path in a string of their own.
        if (!f.exists() && f.open(QIODevice::WriteOnly))
            f.close();
        return f.fileName();
    }

private slots:
    void init()
    {
        dir = std::make_unique<ScratchHome>();
        // When this fails, Qt Test skips the test function, so no test runs on an unusable folder.
        QVERIFY(dir->isValid());
    }
    void cleanup()
    {
        // Runs after a failed test too, so a locale set by one test cannot reach the next.
        QLocale::setDefault(QLocale::c());
        dir.reset();
    }

    void startRecording()
    {
        Bench b(dir->path());
        b.command2.click();
        QCOMPARE(b.command2.text(), Caption::Recording);
        QVERIFY(!b.command2.isEnabled());
        QCOMPARE(b.vars.RecordFlag, QString("1"));
        // RowNo is the next row to write, kept as text. Row 1 holds the header, so a new workbook
        // starts at "2" while its sheet has one row.
        QCOMPARE(b.vars.RowNo, QString("2"));
        QCOMPARE(b.vars.BookName, QString("2024-03-05_14时07分09秒"));
        QVERIFY(b.rec.xlApp() && b.rec.xlBook() && b.rec.xlSheet());
        QVERIFY(!b.rec.xlApp()->Visible());
        QCOMPARE(b.rec.xlSheet()->rowCount(), 1);
        const QStringList header{"序号", "时间", "电压", "电流", "功率"};
        // Sheet columns count from 1, the list from 0. std::get throws if a cell holds another
        // type, so this also checks that the header cells are text.
        for (int c = 1; c <= 5; ++c)
            QCOMPARE(std::get<QString>(b.rec.xlSheet()->at(1, c)), header[c - 1]);
    }

    void recordStopSaveReadBack()
    {
        Bench b(dir->path());
        b.command2.click();
        b.readings(2);
        b.show("0.000V", "65.535mA", "7.000W");
        b.readings(1);
        // The header and three readings fill rows 1 to 4, so the next free row is 5, while the
        // file read back below ends at row 4.
        QCOMPARE(b.vars.RowNo, QString("5"));
        b.stopPolling();
        QCOMPARE(b.command2.text(), Caption::Save);
        b.command2.click();
        // Without this wait the list of saved files and the file itself could be looked at before
        // the save has ended.
        b.rec.waitForSaves();
        QCOMPARE(b.command2.text(), Caption::Record);
        QCOMPARE(b.vars.RecordFlag, QString("0"));
        QVERIFY(!b.rec.xlApp() && !b.rec.xlBook() && !b.rec.xlSheet());
        QCOMPARE(b.rec.savedFiles(), QStringList{b.file("2024-03-05_14时07分09秒")});

        const ReadBook book = readBack(b.rec.savedFiles().value(0));
        QVERIFY2(book.error.isEmpty(), qPrintable(book.error));
        QCOMPARE(book.warnings, QStringList());
        QCOMPARE(book.maxRow, 4);
        QCOMPARE(book.shownRow(1), QStringList({"序号", "时间", "电压", "电流", "功率"}));
        QCOMPARE(book.shownRow(2),
                 QStringList({"1", "2024-03-05  14:07:10", "12.345V", "0.123mA", "1.234W"}));
        QCOMPARE(book.shownRow(3),
                 QStringList({"2", "2024-03-05  14:07:11", "12.345V", "0.123mA", "1.234W"}));
        QCOMPARE(book.shownRow(4),
                 QStringList({"3", "2024-03-05  14:07:12", "0.000V", "65.535mA", "7.000W"}));
        // The cells hold plain numbers although they show as "12.345V": the unit belongs to what
        // is shown, not to the value. Column 2 is a real date in the same way.
        for (int c : {1, 3, 4, 5})
            QCOMPARE(book.cell(2, c).type, QString("n"));
        QCOMPARE(book.cell(2, 2).type, QString("d"));
        QCOMPARE(book.cell(2, 2).format, QString("yyyy-mm-dd  hh:mm:ss"));
        deliverPosted();
        QCOMPARE(b.messages, QStringList());
    }

    // Labels formatted with a decimal comma are still numbers in the sheet.
    void commaLocaleReadings()
    {
        // Set before the Bench exists, so that the whole recording and its save run with a decimal
        // comma.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        Bench b(dir->path());
        b.show("12,345V", "0,123mA", "1,234W");
        b.command2.click();
        b.readings(1);
        b.stopPolling();
        b.command2.click();
        b.rec.waitForSaves();
        // Back to the C locale before the file is read, so that only the recording side ran under
        // the German one.
        QLocale::setDefault(QLocale::c());
        const ReadBook book = readBack(b.rec.savedFiles().value(0));
        QCOMPARE(book.cell(2, 3).type, QString("n"));
        QCOMPARE(book.cell(2, 3).value.toDouble(), 12.345);
        // mid(2) drops the serial number and the time. "12,345V" on the label comes back as
        // "12.345V".
        QCOMPARE(book.shownRow(2).mid(2), QStringList({Volts, MilliAmps, Watts}));
    }

    void rowsOnlyWhileRecording_data()
    {
        QTest::addColumn<QString>("caption");
        QTest::newRow("save pending") << Caption::Save;
        QTest::newRow("not recording") << Caption::Record;
    }
    void rowsOnlyWhileRecording()
    {
        QFETCH(QString, caption);
        Bench b(dir->path());
        b.command2.click();
        b.readings(1);
        // The caption is changed directly, not by a click, so the workbook stays open and the
        // record flag is untouched. That shows the caption alone is enough to stop rows.
        b.command2.setText(caption);
        b.readings(3);
        // One reading moved RowNo from 2 to 3. The three after the caption change leave it there,
        // and the sheet keeps its header and one row.
        QCOMPARE(b.vars.RowNo, QString("3"));
        QCOMPARE(b.rec.xlSheet()->rowCount(), 2);
    }

    void portClosedLeavesWorkbookOpen()
    {
        Bench b(dir->path());
        // Without a port nothing starts.
        b.command1.setText(Caption::PortClosed);
        b.command2.click();
        // Compared right after the click, with no event loop in between: this message comes from
        // inside the handler, unlike those about saves and journals.
        QCOMPARE(b.messages, QStringList{Msg::OpenPortFirst});
        QCOMPARE(b.vars.RecordFlag, QString("0"));
        QVERIFY(!b.rec.xlApp());

        b.command1.setText(Caption::PortOpen);
        b.command2.click();
        b.readings(2);
        b.stopPolling();
        b.command1.setText(Caption::PortClosed);
        b.command2.click();
        // The click on Save with the port closed resets the caption but saves nothing: the flag
        // stays "1", the workbook stays open and no file appears.
        QCOMPARE(b.command2.text(), Caption::Record);
        QCOMPARE(b.messages, QStringList({Msg::OpenPortFirst, Msg::OpenPortFirst}));
        QCOMPARE(b.vars.RecordFlag, QString("1"));
        QVERIFY(b.rec.xlApp());
        QVERIFY(!QFile::exists(b.file(b.vars.BookName)));

        // What shut-down does with RecordFlag "1".
        b.rec.SaveWorkbook();
        b.rec.waitForSaves();
        QVERIFY(!b.rec.xlApp());
        QCOMPARE(readBack(b.file(b.vars.BookName)).maxRow, 3);
    }

    // Starting again from a workbook left open saves it instead of dropping it.
    void newRecordingSavesWorkbookLeftOpen()
    {
        Bench b(dir->path());
        b.command2.click();
        b.readings(2);
        // A copy, because the next start replaces BookName.
        const QString first = b.vars.BookName;
        b.stopPolling();
        b.command1.setText(Caption::PortClosed);
        // With the port closed this click only takes the caption back to Record, which makes the
        // next click a start instead of a save.
        b.command2.click();
        b.command1.setText(Caption::PortOpen);

        // A minute later, so the new workbook's name differs from the first one's.
        b.now = T0.addSecs(60);
        b.command2.click();
        b.rec.waitForSaves();
        QCOMPARE(b.command2.text(), Caption::Recording);
        QCOMPARE(b.vars.BookName, QString("2024-03-05_14时08分09秒"));
        QCOMPARE(b.vars.RowNo, QString("2"));
        QCOMPARE(b.rec.savedFiles(), QStringList{b.file(first)});
        const ReadBook book = readBack(b.file(first));
        QCOMPARE(book.maxRow, 3);
        QCOMPARE(book.shownRow(3).value(0), QString("2"));
    }

    void twoRecordingsInOneSecondBothSurvive()
    {
        Bench b(dir->path());
        for (int rows : {1, 2}) {
            b.now = T0;
            b.command2.click();
            b.readings(rows);
            // readings() moves the clock on, so it is set back: start and stop of both rounds then
            // fall in the same second and both ask for the same name.
            b.now = T0;
            b.stopPolling();
            b.command2.click();
            b.rec.waitForSaves();
        }
        const QString name = "2024-03-05_14时07分09秒";
        QCOMPARE(b.rec.savedFiles(), QStringList({b.file(name), b.file(name + " (2)")}));
        // The rounds record one and two readings, so the row counts, 2 and 3 with the header, tell
        // the files apart and show that neither replaced the other.
        QCOMPARE(readBack(b.file(name)).maxRow, 2);
        QCOMPARE(readBack(b.file(name + " (2)")).maxRow, 3);
    }

    void rollover()
    {
        Bench b(dir->path());
        b.command2.click();
        const QString first = b.vars.BookName;
        const QString firstJournal = b.rec.journalPath();
        // Fills rows 2 to LastRow - 1, that is 65532 readings for a LastRow of 65534. One row is
        // still free, so nothing is saved yet.
        b.readings(LastRow - 2);
        QCOMPARE(b.vars.RowNo, QString::number(LastRow));
        QVERIFY(b.rec.savedFiles().isEmpty());
        QVERIFY(QFile::exists(firstJournal));

        // The jump of nine hours gives the next workbook another name and makes the time of the
        // last row easy to tell from the others.
        b.now = T0.addSecs(3600 * 9);
        b.rec.AppendRow(); // row 65534
        b.rec.waitForSaves();
        QCOMPARE(b.rec.savedFiles(), QStringList{b.file(first)});
        // The full workbook's journal goes with its save, the next one begins.
        QVERIFY(!QFile::exists(firstJournal));
        QCOMPARE(b.rec.journalPath(), path("." + bookStamp(b.now) + ".journal"));
        QVERIFY(QFile::exists(b.rec.journalPath()));
        QCOMPARE(b.vars.RowNo, QString("2"));
        QCOMPARE(b.vars.BookName, bookStamp(b.now));
        QVERIFY(b.vars.BookName != first);
        QCOMPARE(b.command2.text(), Caption::Recording);
        QVERIFY(!b.command2.isEnabled());
        QCOMPARE(b.rec.xlSheet()->rowCount(), 1);

        b.readings(1);
        b.stopPolling();
        b.command2.click();
        b.rec.waitForSaves();
        const ReadBook next = readBack(b.rec.savedFiles().value(1));
        QCOMPARE(next.maxRow, 2);
        QCOMPARE(next.shownRow(1).value(0), QString("序号"));
        QCOMPARE(next.shownRow(2).mid(0, 1), QStringList{"1"});
        // The new workbook charts its own rows only.
        const QString nextCharts = recordingChartsMismatch(next, 2);
        QVERIFY2(nextCharts.isEmpty(), qPrintable(nextCharts));

        // Asks for the first and last rows only, as reading all 65534 back is not needed. Row
        // 65535 is included to show that nothing was written past the end.
        const ReadBook full = readBack(b.file(first), true, "1-2,65534-65535");
        QVERIFY2(full.error.isEmpty(), qPrintable(full.error));
        QCOMPARE(full.maxRow, LastRow);
        QCOMPARE(full.shownRow(1).value(0), QString("序号"));
        QCOMPARE(full.shownRow(2).mid(0, 3), QStringList({"1", rowTimeText(T0.addSecs(1)), Volts}));
        // A serial number is its row less one: 65534 - 1 = 65533.
        QCOMPARE(full.shownRow(LastRow).value(0), QString("65533"));
        QCOMPARE(full.shownRow(LastRow).value(1), rowTimeText(T0.addSecs(3600 * 9)));
        QVERIFY(full.rows.value(LastRow + 1).isEmpty());
        const QString fullCharts = recordingChartsMismatch(full, LastRow);
        QVERIFY2(fullCharts.isEmpty(), qPrintable(fullCharts));
    }

    void fallbackFolderIsNamedOnce()
    {
        Bench b(blocker() + "/app");
        const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        // Makes sure the documents folder lies in the scratch home before anything is saved there.
        // Otherwise the test would write into the home of whoever runs it.
        QVERIFY(docs.startsWith(path("home")));
        for (int i = 0; i < 2; ++i) {
            b.now = T0.addSecs(i * 60);
            b.command2.click();
            b.readings(1);
            b.stopPolling();
            b.command2.click();
            b.rec.waitForSaves();
            QCOMPARE(b.vars.RecordFlag, QString("0"));
            if (i == 0) {
                // Shown after the handler, not inside it.
                QCOMPARE(b.messages.size(), 0);
                QTRY_COMPARE_WITH_TIMEOUT(b.messages.size(), 1, 5000);
            }
        }
        // The second round has not waited for messages, so a repeated one would still be queued.
        // Delivering it here lets the next line catch it.
        deliverPosted();
        QCOMPARE(b.messages, QStringList{RecordMsg::savedElsewhere(docs)});
        QCOMPARE(b.rec.savedFiles(), QStringList({docs + "/2024-03-05_14时07分09秒.xlsx",
                                                  docs + "/2024-03-05_14时08分09秒.xlsx"}));
        for (const QString &f : b.rec.savedFiles())
            QCOMPARE(readBack(f).maxRow, 2);
    }

    void failedSaveKeepsEverythingUntilALaterSave()
    {
        // Neither the program folder nor the documents folder can take a file.
        const QString app = blocker() + "/app";
        // Must come before the Bench, whose start already looks for a place for the journal.
        dir->setHome(blocker() + "/home");
        Bench b(app);
        b.command2.click();
        // Told at once that the readings are only in memory.
        QTRY_COMPARE_WITH_TIMEOUT(b.messages.size(), 1, 5000);
        QVERIFY(b.messages[0].startsWith(RecordMsg::JournalFailed));
        QVERIFY(b.rec.journalPath().isEmpty());
        b.readings(3);
        b.stopPolling();
        b.command2.click();
        b.rec.waitForSaves();
        // The caption returns to Save with the button enabled, so the same click can try again.
        // The flag, the open workbook and its four rows are as before.
        QCOMPARE(b.command2.text(), Caption::Save);
        QVERIFY(b.command2.isEnabled());
        QCOMPARE(b.vars.RecordFlag, QString("1"));
        QVERIFY(b.rec.xlApp());
        QCOMPARE(b.rec.xlSheet()->rowCount(), 4);
        // The failed save has ended, but its message waits for the event loop, so the count is
        // still 1 here and becomes 2 on the next line.
        QCOMPARE(b.messages.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(b.messages.size(), 2, 5000);
        QVERIFY(b.messages[1].startsWith(RecordMsg::SaveFailed));
        QVERIFY(b.messages[1].contains(blocker()));

        // From here on blocker() must not be called, as it would put the file back and app could
        // not be made.
        QVERIFY(QFile::remove(blocker()));
        QVERIFY(QDir().mkpath(app));
        b.command2.click();
        b.rec.waitForSaves();
        QCOMPARE(b.command2.text(), Caption::Record);
        QCOMPARE(b.vars.RecordFlag, QString("0"));
        QCOMPARE(readBack(b.file(b.vars.BookName)).maxRow, 4);
        deliverPosted();
        QCOMPARE(b.messages.size(), 2);
    }

    // A full workbook that cannot be saved waits while recording goes on.
    void failedRolloverKeepsFullWorkbook()
    {
        const QString app = blocker() + "/app";
        dir->setHome(blocker() + "/home");
        Bench b(app);
        b.command2.click();
        const QString first = b.vars.BookName;
        // One reading more than in rollover() before its last append: rows 2 to LastRow are filled
        // and the last of them sets off the change of workbook, whose save fails.
        b.readings(LastRow - 1);
        b.rec.waitForSaves();
        QCOMPARE(b.vars.RowNo, QString("2"));
        QCOMPARE(b.command2.text(), Caption::Recording);
        // The full workbook waiting for a save and the one now being recorded.
        QCOMPARE(b.rec.unsavedCount(), 2);
        // The journal could not be created for either workbook: told once.
        QTRY_COMPARE_WITH_TIMEOUT(b.messages.size(), 2, 5000);
        QVERIFY(b.messages[0].startsWith(RecordMsg::JournalFailed));
        QVERIFY(b.messages[1].startsWith(RecordMsg::SaveFailed));
        b.readings(1);

        QVERIFY(QFile::remove(blocker()));
        QVERIFY(QDir().mkpath(app));
        b.stopPolling();
        // One click saves both workbooks, the waiting one first, as the order of savedFiles()
        // below shows.
        b.command2.click();
        b.rec.waitForSaves();
        QCOMPARE(b.vars.RecordFlag, QString("0"));
        QVERIFY(!b.rec.hasUnsaved());
        QCOMPARE(b.rec.savedFiles(), QStringList({b.file(first), b.file(b.vars.BookName)}));
        const ReadBook full = readBack(b.file(first), true, "2-2");
        QCOMPARE(full.maxRow, LastRow);
        QCOMPARE(full.shownRow(2).value(0), QString("1"));
        QCOMPARE(readBack(b.file(b.vars.BookName)).shownRow(2).value(0), QString("1"));
    }

    // The save runs on while a new recording starts, and then fails: the
    // workbook waits for the next save, beside the new one.
    void saveFailingAfterANewRecordingStarted()
    {
        Bench b(dir->path());
        b.command2.click();
        b.readings(2);
        const QString first = b.vars.BookName, firstJournal = b.rec.journalPath();
        {
            // The limit makes the save fail by the size of its file. It holds for this block only,
            // so waitForSaves() has to stay inside, and the later save finds the limit gone.
            FileSizeLimit full(2048);
            QVERIFY(full.ok());
            b.stopPolling();
            b.command2.click();
            // Looked at before waitForSaves(): the caption is back at Record without the outcome
            // of the save being known, which is what lets the next click start a recording.
            QCOMPARE(b.command2.text(), Caption::Record);
            b.now = T0.addSecs(60);
            b.command2.click();
            b.rec.waitForSaves();
        }
        QCOMPARE(b.command2.text(), Caption::Recording);
        QCOMPARE(b.vars.BookName, QString("2024-03-05_14时08分09秒"));
        QCOMPARE(b.vars.RecordFlag, QString("1"));
        QCOMPARE(b.rec.unsavedCount(), 2);
        // The late failure leaves the new recording alone: its sheet has just the header, and its
        // name and flag are its own.
        QCOMPARE(b.rec.xlSheet()->rowCount(), 1);
        // A journal goes only with a successful save, so the first workbook's readings are still
        // on disk.
        QVERIFY(QFile::exists(firstJournal));
        QTRY_COMPARE_WITH_TIMEOUT(b.messages, QStringList{RecordMsg::saveFailed(dir->path())},
                                  5000);

        b.readings(1);
        b.stopPolling();
        b.command2.click();
        b.rec.waitForSaves();
        QCOMPARE(b.rec.savedFiles(), QStringList({b.file(first), b.file(b.vars.BookName)}));
        QCOMPARE(readBack(b.file(first)).maxRow, 3);
        QCOMPARE(readBack(b.file(b.vars.BookName)).maxRow, 2);
        QVERIFY(!QFile::exists(firstJournal));
        // Journal names begin with a dot. Without QDir::Hidden the list would be empty even if one
        // had been left behind.
        QCOMPARE(QDir(dir->path()).entryList({".*.journal"}, QDir::Files | QDir::Hidden),
                 QStringList());
    }
};

// Supplies a main() with the application object that the buttons and the event loop need, and runs
// the private slots as tests, with init() and cleanup() around each.
QTEST_MAIN(RecorderTest)
#include "recorder_test.moc"
