// Recording through the real window, with the simulated module on a
// pseudo-terminal as COM1 and the workbooks read back by openpyxl.
#include "app/frmmain.h"
#include "app/textbox/textbox.h"
#include "recording/core/bookrows.h"
#include "recording/core/recordformat.h"
#include "recording/core/recordmessages.h"
#include "recording/recorder.h"
#include "testing/filelimit.h"
#include "testing/folderevents.h"
#include "testing/readback.h"
#include "testing/scratch.h"
#include "testing/simrunner.h"
#include "testing/waituntil.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <memory>

namespace
{
// The columns in the order a reading fills them. checkReadings splits a row by it: column 1 is the
// serial, column 2 the time, and the three texts below are what columns 3 to 5 must show.
const QStringList Header{"序号", "时间", "电压", "电流", "功率"};
const QStringList Readings{"12.345V", "0.123mA", "1.234W"};

} // namespace

// Each test drives the window by clicking its buttons, then compares captions, RowNo and messages
// with the file on disk. init gives it an empty scratch folder and cleanup tears down window,
// simulator and folder; only config is shared by the whole run.
class WindowRecordingTest : public QObject
{
    Q_OBJECT

    QTemporaryDir config;
    // Declared so that destruction, which runs in reverse, takes the window first, then the
    // simulator, then the folder. cleanup keeps the same order.
    std::unique_ptr<ScratchFolder> dir;
    std::unique_ptr<simtest::SimProcess> sim;
    std::unique_ptr<frmmain> w;
    QStringList messages;
    // Handed to every window a test creates, so what it tells the user lands in messages and can
    // be compared word for word.
    const MessageFn collect = [this](const QString &t) { messages << t; };

    // A file that cannot be opened gives a text no settings file holds, so a failed comparison
    // shows the reason.
    QString settingsText() const
    {
        QFile f(dir->filePath("com.txt"));
        return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()) : "<missing>";
    }
    // Reads the window's own variables, so it must be called while w exists; tests that reset w
    // take the path beforehand.
    QString bookFile() const { return w->vars.AppPath + '/' + w->vars.BookName + ".xlsx"; }

    // The simulator as COM1, the window up with its workbooks going to the
    // scratch folder, and the port open.
    void openWindow(const QStringList &simArgs)
    {
        // The simulator has to be up before the Command1 click below opens the port.
        sim = std::make_unique<simtest::SimProcess>();
        QVERIFY(sim->start(QStringList(simArgs) << "--link"
                                                << "COM1"));
        w = std::make_unique<frmmain>(collect);
        w->vars.AppPath = dir->path();
        w->Command1->click();
        QCOMPARE(w->Command1->text(), Caption::PortOpen);
    }
    void startRecording()
    {
        w->Command2->click();
        QCOMPARE(w->Command2->text(), Caption::Recording);
        QVERIFY(!w->Command2->isEnabled());
        // RowNo is the row the next reading goes to. The header takes row 1, so a fresh recording
        // stands at 2 and the number of readings is always RowNo - 2.
        QCOMPARE(w->vars.RecordFlag, QString("1"));
        QCOMPARE(w->vars.RowNo, QString("2"));
        QCOMPARE(w->recorder->xlSheet()->rowCount(), 1);
        QCOMPARE(std::get<QString>(w->recorder->xlSheet()->at(1, 1)), Header[0]);
    }
    // Starts polling and leaves it running; a second click on Command_OK3 stops it. The wait ends
    // with RowNo at rowNo or beyond, so callers count the readings themselves. For rowNo 5, rows 2
    // to 4 are filled: at least three readings.
    void pollUntilRow(int rowNo)
    {
        w->Command_OK3->click();
        QCOMPARE(w->Command_OK3->text(), Caption::Polling);
        QVERIFY2(waitUntil([&] { return w->vars.RowNo.toInt() >= rowNo; }, 10000),
                 qPrintable(w->Message_Show->toPlainText()));
    }
    // Rows of a saved workbook: header, then one per reading of the module.
    void checkReadings(const ReadBook &book, int readings, const QDateTime &from)
    {
        QVERIFY2(book.error.isEmpty(), qPrintable(book.error));
        QCOMPARE(book.warnings, QStringList());
        QCOMPARE(book.maxRow, readings + 1);
        QCOMPARE(book.shownRow(1), Header);
        // Cells show whole seconds, so the first reading may seem slightly older than from; one
        // second of slack allows for that.
        QDateTime previous = from.addSecs(-1);
        for (int r = 2; r <= readings + 1; ++r) {
            const QStringList row = book.shownRow(r);
            QCOMPARE(row.value(0), QString::number(r - 1));
            QCOMPARE(row.mid(2), Readings);
            // The time must be a real date cell and the other columns numbers, even though they
            // are shown with a unit, as in "12.345V".
            QCOMPARE(book.cell(r, 2).type, QString("d"));
            QCOMPARE(book.cell(r, 2).format, QString(DateTimeDisplayFormat));
            const QDateTime at = QDateTime::fromString(row.value(1), "yyyy-MM-dd  hh:mm:ss");
            // Equal times are accepted, as two readings can fall within the same second.
            QVERIFY2(at >= previous && at <= QDateTime::currentDateTime(), qPrintable(row[1]));
            previous = at;
            for (int c : {1, 3, 4, 5})
                QCOMPARE(book.cell(r, c).type, QString("n"));
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(config.isValid());
        // Set before any window exists, so that neither settings nor recovery touch the user's own
        // folders.
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
        // Recovery also looks into the documents folder.
        qputenv("HOME", config.path().toLocal8Bit());
    }
    void init()
    {
        dir = std::make_unique<ScratchFolder>();
        QVERIFY(dir->enter());
        messages.clear();
        // Keeps number and date texts independent of the machine's locale.
        QLocale::setDefault(QLocale::c());
    }
    void cleanup()
    {
        w.reset();
        sim.reset();
        dir.reset();
    }

    void recordPollStopSave()
    {
        openWindow({});
        // The book's name drops the milliseconds. A start at 14:07:09.900 gives 14:07:08.901 here,
        // so a book named for 14:07:09 does not count as earlier.
        const QDateTime started = QDateTime::currentDateTime().addMSecs(-999);
        startRecording();
        QVERIFY(QDateTime::fromString(w->vars.BookName, "yyyy-MM-dd_hh时mm分ss秒") >=
                started.addMSecs(-1000));
        pollUntilRow(5);
        w->Command_OK3->click();
        QCOMPARE(w->Command2->text(), Caption::Save);
        QVERIFY(w->Command2->isEnabled());
        const int readings = w->vars.RowNo.toInt() - 2;

        w->Command2->click();
        // The click only hands the save over; the file may be read once this returns.
        w->recorder->waitForSaves();
        QCOMPARE(w->Command2->text(), Caption::Record);
        QCOMPARE(w->vars.RecordFlag, QString("0"));
        QCOMPARE(w->recorder->savedFiles(), QStringList{bookFile()});
        checkReadings(readBack(bookFile()), readings, started);
        QCOMPARE(messages, QStringList());
    }

    void rejectedReplyWritesNoRow()
    {
        // A stray byte before each answer makes the reply check refuse it.
        openWindow({"--stray-byte"});
        startRecording();
        int checks = 0;
        connect(w->Timer1, &QTimer::timeout, this, [&] { ++checks; });
        w->Command_OK3->click();
        // Three timeouts must pass first: checked at once, RowNo would still be "2" even if
        // nothing had been polled.
        QVERIFY(waitUntil([&] { return checks >= 3; }, 10000));
        QCOMPARE(w->Message_Show->toPlainText(), Msg::CommError);
        QCOMPARE(w->vars.RowNo, QString("2"));
        QCOMPARE(w->recorder->xlSheet()->rowCount(), 1);

        w->Command_OK3->click();
        QCOMPARE(w->Command2->text(), Caption::Save);
        w->Command2->click();
        w->recorder->waitForSaves();
        const ReadBook book = readBack(bookFile());
        // A recording without readings is still saved, with the header as its only row.
        QCOMPARE(book.maxRow, 1);
        QCOMPARE(book.shownRow(1), Header);
    }

    void saveWithPortClosedLeavesItForShutDown()
    {
        openWindow({});
        startRecording();
        pollUntilRow(3);
        w->Command_OK3->click();
        w->Command1->click();
        QCOMPARE(w->Command1->text(), Caption::PortClosed);
        w->Command2->click();
        QCOMPARE(messages, QStringList{Msg::OpenPortFirst});
        QCOMPARE(w->Command2->text(), Caption::Record);
        // The flag stays "1" although the caption is back to its start: the readings are still
        // held, and close() below writes them.
        QCOMPARE(w->vars.RecordFlag, QString("1"));
        QVERIFY(!QFile::exists(bookFile()));
        const int readings = w->vars.RowNo.toInt() - 2;

        w->close();
        checkReadings(readBack(bookFile()), readings, QDateTime::currentDateTime().addSecs(-60));
    }

    void closingDuringRecordingSavesAfterTheSettings()
    {
        openWindow({});
        startRecording();
        pollUntilRow(3);
        // Watching starts only now, so the events are those of closing.
        FolderEvents events(dir->path());
        QVERIFY(events.valid());

        w->close();
        // Polling was never stopped, so rows may be added until the window closes; counting
        // earlier could come out short.
        const int readings = w->vars.RowNo.toInt() - 2;
        QCOMPARE(settingsText(), QString("1\r\n9600\r\n"));
        checkReadings(readBack(bookFile()), readings, QDateTime::currentDateTime().addSecs(-60));

        const QStringList seen = events.take();
        // Written in place or renamed into place, either way before the workbook.
        const int settings = firstIndex(seen, "", " com.txt");
        // The workbook is written under a .part name and then renamed, which gives the order
        // checked here: settings, .part file, final name.
        const int workbook = firstIndex(seen, "create ", ".part");
        QVERIFY2(settings >= 0 && workbook > settings, qPrintable(seen.join(", ")));
        QVERIFY2(firstIndex(seen, "renamed ", w->vars.BookName + ".xlsx") > workbook,
                 qPrintable(seen.join(", ")));
    }

    // A save that fails at shut-down is said at once, and the next start
    // brings the readings back from the journal.
    void failedSaveAtCloseIsRecoveredAtNextStart()
    {
        openWindow({});
        startRecording();
        pollUntilRow(4);
        w->Command_OK3->click();
        const int readings = w->vars.RowNo.toInt() - 2;
        const QString journal = w->recorder->journalPath();
        const QString book = dir->filePath(w->vars.BookName + ".xlsx");
        QVERIFY(QFile::exists(journal));
        // Named like a journal but without readable content: recovery must report it and leave it
        // in place.
        const QString junk = dir->filePath(".2024-01-01_00时00分00秒.journal");
        QFile f(junk);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write("junk\n") == 5);
        f.close();
        {
            // The limit lasts only for this block. The workbook cannot be written during close(),
            // but the next start can write it.
            FileSizeLimit full(4096);
            QVERIFY(full.ok());
            w->close();
        }
        QCOMPARE(messages, QStringList{RecordMsg::unsavedAtExit(dir->path(), true)});
        w.reset();
        QVERIFY(!QFile::exists(book));
        QVERIFY(QFile::exists(journal));

        messages.clear();
        w = std::make_unique<frmmain>(collect);
        // Recovery waits for the event loop, so the folder set here, after construction, is the
        // one it searches.
        w->vars.AppPath = dir->path();
        // Not during Load: once the window is up.
        QCOMPARE(messages, QStringList());
        QVERIFY(waitUntil([&] { return !messages.isEmpty(); }, 10000));
        QCOMPARE(messages,
                 QStringList{RecordMsg::Recovered.arg(readings) + "\n" +
                             RecordMsg::RecoveredBook.arg(book, QString::number(readings)) +
                             "\n\n" + RecordMsg::JournalUnreadable + "\n" + junk});
        checkReadings(readBack(book), readings, QDateTime::currentDateTime().addSecs(-60));
        QVERIFY(!QFile::exists(journal));
        QVERIFY(QFile::exists(junk));
    }

    // Closing while a full workbook is being written: the process waits for
    // it, so the file is whole and its journal gone.
    void closeDuringAPendingSave()
    {
        openWindow({});
        startRecording();
        pollUntilRow(3);
        w->Command_OK3->click();
        const int readings = w->vars.RowNo.toInt() - 2;
        // The rest of a full workbook, put straight into the sheet.
        for (int serial = readings + 1; serial < LastRow; ++serial)
            writeReadingRow(*w->recorder->xlSheet(), {serial,
                                                      localStamp(QDateTime::currentDateTime()),
                                                      {"1.000V", "2.000mA", "3.000W"}});
        const QString journal = w->recorder->journalPath();
        QVERIFY(QFile::exists(journal));

        w->Command2->click();
        QCOMPARE(w->Command2->text(), Caption::Record);
        // The click returns with the save still under way, which is the state close() has to meet;
        // the full sheet makes the write long enough.
        QVERIFY(w->recorder->hasUnsaved());
        w->close();
        QVERIFY(!w->recorder->hasUnsaved());
        QVERIFY(!QFile::exists(journal));
        const QString file = bookFile();
        QCOMPARE(w->recorder->savedFiles(), QStringList{file});
        w.reset();

        // The range covers the rows compared below: the header, the module's first reading and the
        // end of the filler.
        const ReadBook book = readBack(file, true, "1-3,65533-65535");
        QVERIFY2(book.error.isEmpty(), qPrintable(book.error));
        QCOMPARE(book.maxRow, LastRow);
        QCOMPARE(book.shownRow(1), Header);
        QCOMPARE(book.shownRow(2).mid(2), Readings);
        QCOMPARE(book.shownRow(LastRow).value(0), QString::number(LastRow - 1));
        QCOMPARE(book.shownRow(LastRow).mid(2), QStringList({"1.000V", "2.000mA", "3.000W"}));
        const QString charts = recordingChartsMismatch(book, LastRow);
        QVERIFY2(charts.isEmpty(), qPrintable(charts));
        QCOMPARE(messages, QStringList());
    }
};

// The window needs a full QApplication, which the guiless main does not create.
QTEST_MAIN(WindowRecordingTest)
#include "window_test.moc"
