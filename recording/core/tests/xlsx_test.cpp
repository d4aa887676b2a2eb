// The workbook component: what it writes, read back by openpyxl, and how it
// puts the file in place.
#include "recording/core/bookrows.h"
#include "recording/core/recordformat.h"
#include "recording/core/spreadsheet.h"
#include "recording/core/xlsxfile.h"
#include "testing/readback.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <latch>
#include <sys/stat.h>
#include <thread>

namespace
{
// Hidden entries count too, so a leftover temporary file shows up even if its name starts with a
// dot. Sorted by name, so that lists can be compared as they are.
QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

// Header and two readings, the way the recorder fills a sheet.
std::unique_ptr<SpreadsheetApp> sampleBook()
{
    // The app owns the workbook and the workbook holds the sheet, so the sheet pointer is good
    // only while the app lives and the workbook stays open.
    auto app = SpreadsheetApp::create();
    Worksheet *sheet = app->AddWorkbook()->worksheets(1);
    const QStringList header{"序号", "时间", "电压", "电流", "功率"};
    for (int c = 1; c <= 5; ++c)
        sheet->Cells(1, c, header[c - 1]);
    // The 640 ms must not show in what is read back: the two rows are expected at 14:07:09 and
    // 14:07:10.
    const QDateTime t(QDate(2024, 3, 5), QTime(14, 7, 9, 640));
    // The last text is no quantity, so its cell has to stay text while the others become numbers
    // with a unit in their format.
    const QStringList readings[] = {{"12.345V", "0.123mA", "1.234W"},
                                    {"65.535V", "0.000mA", "not a number"}};
    // Sheet row 2 takes reading 1 at t and row 3 takes reading 2 a second later; columns 3 to 5
    // map to texts 0 to 2.
    for (int r = 2; r <= 3; ++r) {
        sheet->Cells(r, 1, double(r - 1));
        sheet->Cells(r, 2, t.addSecs(r - 2));
        for (int c = 3; c <= 5; ++c)
            sheet->Cells(r, c, Reading{readings[r - 2][c - 3]});
    }
    return app;
}
} // namespace

// Each test that saves does so in a QTemporaryDir of its own, removed when the slot returns, so
// the names taken in one test never affect the numbering in another.
class XlsxTest : public QObject
{
    Q_OBJECT
private slots:
    // Runs before the first test. A fixed mask keeps the check for a file readable by others
    // independent of the shell that starts the tests: under 077, say, a new file would not be
    // readable by them.
    void initTestCase() { ::umask(022); }

    void cellsAreTypedAndReadAsShown()
    {
        QTemporaryDir dir;
        const auto app = sampleBook();
        const SaveResult saved = app->ActiveWorkbook()->SaveAs(dir.filePath("book"));
        QVERIFY2(saved.ok, qPrintable(saved.error));
        QCOMPARE(saved.path, dir.filePath("book.xlsx"));
        // Readable like any other file the user saves, not owner-only.
        QVERIFY(QFileInfo(saved.path).permissions().testFlag(QFileDevice::ReadOther));

        const ReadBook book = readBack(saved.path);
        QVERIFY2(book.error.isEmpty(), qPrintable(book.error));
        QCOMPARE(book.warnings, QStringList());
        QCOMPARE(book.sheets.size(), 1);
        QCOMPARE(book.maxRow, 3);
        QCOMPARE(book.maxCol, 5);

        struct Row {
            QStringList types, shown;
        };
        // The types are openpyxl's: s for text, n for a number, d for a date. The shown text is
        // the value put through the cell's format, so 12.345 with 0.000"V" has to read 12.345V.
        const Row expected[] = {
            {{"s", "s", "s", "s", "s"}, {"序号", "时间", "电压", "电流", "功率"}},
            {{"n", "d", "n", "n", "n"},
             {"1", "2024-03-05  14:07:09", "12.345V", "0.123mA", "1.234W"}},
            {{"n", "d", "n", "n", "s"},
             {"2", "2024-03-05  14:07:10", "65.535V", "0.000mA", "not a number"}},
        };
        for (int r = 1; r <= 3; ++r) {
            QStringList types;
            for (const ReadCell &c : book.rows.value(r))
                types << c.type;
            QCOMPARE(types, expected[r - 1].types);
            QCOMPARE(book.shownRow(r), expected[r - 1].shown);
        }
        // Numbers stay numbers, so they can be charted and summed.
        QCOMPARE(book.cell(2, 3).value.toDouble(), 12.345);
        QCOMPARE(book.cell(2, 3).format, QString(R"(0.000"V")"));
        QCOMPARE(book.cell(2, 2).format, QString("yyyy-mm-dd  hh:mm:ss"));
        QCOMPARE(book.cell(2, 2).value.toString(), QString("2024-03-05T14:07:09"));

        // Wide enough for every shown text: no "####".
        for (int c = 1; c <= 5; ++c) {
            // Column 1 is A and column 5 is E; one letter is enough up to column 26. A column
            // without a stored width counts as 0 and fails.
            const QString col(QChar('A' + c - 1));
            for (int r = 1; r <= 3; ++r)
                QVERIFY2(book.widths.value(col) >= book.cell(r, c).shown().size(), qPrintable(col));
        }
    }

    // A workbook written through the row format gets its charts on a second
    // sheet; the first stays what it is without them.
    void chartsCoverTheReadings_data()
    {
        QTest::addColumn<int>("readings");
        QTest::addColumn<QDateTime>("first");
        QTest::addColumn<QString>("timeFormat");
        const QDateTime afternoon(QDate(2024, 3, 5), QTime(14, 7, 9));
        QTest::newRow("two readings") << 2 << afternoon << "hh:mm:ss";
        // Taking 14:07:09 off the afternoon gives midnight, and one second more gives 23:59:59 on
        // 4 March. The three readings fall at 23:59:59, 00:00:00 and 00:00:01, so the axis has to
        // show the day as well.
        QTest::newRow("across midnight")
            << 3 << afternoon.addSecs(-1 - 14 * 3600 - 7 * 60 - 9) << "mm-dd hh:mm";
        QTest::newRow("header only") << 0 << afternoon << "";
    }
    void chartsCoverTheReadings()
    {
        QFETCH(int, readings);
        QFETCH(QDateTime, first);
        QFETCH(QString, timeFormat);
        QTemporaryDir dir;
        Worksheet sheet;
        writeHeaderRow(sheet);
        for (int i = 1; i <= readings; ++i)
            writeReadingRow(sheet, {i,
                                    localStamp(first.addSecs(i - 1)),
                                    {"12.345V", QString("0.%1mA").arg(100 + i), "1.234W"}});
        const SaveResult withCharts = saveWorkbookFile(sheet, dir.filePath("charts"));
        QVERIFY2(withCharts.ok, qPrintable(withCharts.error));
        // Drops the charts and leaves the cells, so both files come from the same rows and a
        // difference between their first sheets can only be due to the charts.
        sheet.setCharts({});
        const SaveResult without = saveWorkbookFile(sheet, dir.filePath("plain"));
        QVERIFY2(without.ok, qPrintable(without.error));

        const ReadBook book = readBack(withCharts.path);
        const ReadBook plain = readBack(without.path);
        QVERIFY2(book.error.isEmpty() && plain.error.isEmpty(), qPrintable(book.error));
        QCOMPARE(book.warnings, QStringList());
        if (readings == 0) {
            QCOMPARE(book.sheets, QStringList{"Sheet1"});
            QVERIFY(book.charts.isEmpty());
        } else {
            // Readings start below the header, so the last row is one more than their count: two
            // readings end in row 3.
            const QString mismatch = recordingChartsMismatch(book, readings + 1);
            QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
            for (const ReadChart &c : book.charts)
                QCOMPARE(c.xAxis.format, timeFormat);
        }
        QCOMPARE(plain.sheets, QStringList{"Sheet1"});
        QCOMPARE(book.maxRow, plain.maxRow);
        QCOMPARE(book.widths, plain.widths);
        for (int r = 1; r <= plain.maxRow; ++r) {
            QCOMPARE(book.shownRow(r), plain.shownRow(r));
            for (int c = 1; c <= 5; ++c)
                QCOMPARE(book.cell(r, c).format, plain.cell(r, c).format);
        }
    }

    // The clock set back during a recording (a correction, or the hour
    // repeated in autumn, since times are local): the time axis still spans
    // every row, from the earliest time to the latest, not from the first
    // row's to the last row's.
    void timeAxisSpansEveryRowWhenTheClockSteppedBack()
    {
        QTemporaryDir dir;
        Worksheet sheet;
        writeHeaderRow(sheet);
        // As the clock showed them: the last two after it went back an hour.
        const QDate day(2024, 10, 27);
        // The earliest time is in the fourth row, 02:00:00, and the latest in the third, 02:59:59.
        // An axis from the first row to the last would run backwards, from 02:59:50 to 02:00:05.
        const QList<LocalStamp> times{{day, QTime(2, 59, 50)},
                                      {day, QTime(2, 59, 55)},
                                      {day, QTime(2, 59, 59)},
                                      {day, QTime(2, 0, 0)},
                                      {day, QTime(2, 0, 5)}};
        for (int i = 1; i <= times.size(); ++i)
            writeReadingRow(sheet, {i, times[i - 1], {"12.345V", "0.100mA", "1.234W"}});
        const SaveResult saved = saveWorkbookFile(sheet, dir.filePath("stepped"));
        QVERIFY2(saved.ok, qPrintable(saved.error));
        const ReadBook book = readBack(saved.path);
        QVERIFY2(book.error.isEmpty(), qPrintable(book.error));
        QCOMPARE(book.charts.size(), 3);
        // Day 0 of the sheet's date numbers, for dates from March 1900 on. Counting in UTC gives
        // every day 86400 seconds; in local time the hour repeated on this day could shift the
        // result. 02:00:00 comes out as 45592.083333 and 02:59:59 as 45592.124988.
        const QDateTime day0(QDate(1899, 12, 30), QTime(0, 0), Qt::UTC);
        // The bounds are written as decimal text.
        constexpr double HalfASecond = 0.5 / 86400;
        // The tolerance covers rounding in the decimal text but stays below one second, so an axis
        // that leaves out a row by a whole second still fails.
        for (const ReadChart &c : book.charts) {
            // A NaN bound would fail the comparisons below anyway; checked first, it is reported
            // under the chart's title.
            QVERIFY2(!qIsNaN(c.xAxis.min) && !qIsNaN(c.xAxis.max), qPrintable(c.title));
            for (const LocalStamp &at : times) {
                const double serial =
                    double(day0.secsTo(QDateTime(at.date, at.time, Qt::UTC))) / 86400;
                QVERIFY2(c.xAxis.min - HalfASecond <= serial && serial <= c.xAxis.max + HalfASecond,
                         qPrintable(QStringLiteral("%1: %2 outside %3 to %4")
                                        .arg(c.title, at.time.toString())
                                        .arg(c.xAxis.min, 0, 'f', 6)
                                        .arg(c.xAxis.max, 0, 'f', 6)));
            }
        }
    }

    void headerOnlyWorkbook()
    {
        QTemporaryDir dir;
        auto app = SpreadsheetApp::create();
        // A single cell, with no reading below it, has to make a file that opens and has one row.
        app->AddWorkbook()->worksheets(1)->Cells(1, 1, QStringLiteral("序号"));
        const SaveResult saved = app->ActiveWorkbook()->SaveAs(dir.filePath("h"));
        QVERIFY(saved.ok);
        const ReadBook book = readBack(saved.path);
        QCOMPARE(book.maxRow, 1);
        QCOMPARE(book.shownRow(1), QStringList{"序号"});
    }

    void neverReplacesAFile()
    {
        QTemporaryDir dir;
        // Not a workbook at all: the name being taken is what counts, whatever the file holds.
        QFile existing(dir.filePath("2024-03-05_14时07分09秒.xlsx"));
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("someone else's");
        existing.close();

        const auto app = sampleBook();
        const QString name = dir.filePath("2024-03-05_14时07分09秒");
        QStringList paths;
        // The workbook stays open after a save, so it can be saved twice under one name. The plain
        // name is taken, so the first save gets (2) and the second, finding that taken as well,
        // gets (3).
        for (int i = 0; i < 2; ++i) {
            const SaveResult saved = app->ActiveWorkbook()->SaveAs(name);
            QVERIFY2(saved.ok, qPrintable(saved.error));
            paths << saved.path;
        }
        QCOMPARE(paths, QStringList({name + " (2).xlsx", name + " (3).xlsx"}));
        QVERIFY(existing.open(QIODevice::ReadOnly));
        QCOMPARE(existing.readAll(), QByteArray("someone else's"));
        for (const QString &p : paths)
            QCOMPARE(readBack(p).maxRow, 3);
        // No temporary file is left beside them.
        QCOMPARE(entries(dir.path()).size(), 3);
    }

    // Saves of one name at the same moment (two saving threads, or two
    // instances) each get a name of their own.
    void simultaneousSavesNeverShareAName()
    {
        QTemporaryDir dir;
        const auto app = sampleBook();
        const QString name = dir.filePath("2024-03-05_14时07分09秒");
        constexpr int Savers = 4;
        std::array<SaveResult, Savers> results;
        // Starting a thread takes time, and without the latch the first could be done before the
        // last begins. Each one waits here until all four have arrived, so that their searches for
        // a free name overlap.
        std::latch start(Savers);
        std::vector<std::thread> savers;
        for (int i = 0; i < Savers; ++i)
            savers.emplace_back([&, i] {
                start.arrive_and_wait();
                // No lock is needed: each thread writes only its own element of an array that
                // never changes size, and the workbook they share is only read. The results are
                // looked at after every thread is joined.
                results[size_t(i)] = saveWorkbookFile(app->ActiveWorkbook()->sheet(), name);
            });
        for (std::thread &t : savers)
            t.join();
        QStringList paths;
        for (const SaveResult &r : results) {
            QVERIFY2(r.ok, qPrintable(r.error));
            paths << r.path;
        }
        // Which thread gets which name is left to chance, so the names are compared sorted. A
        // space sorts before a dot, which puts the plain name last.
        paths.sort();
        QCOMPARE(paths, QStringList({name + " (2).xlsx", name + " (3).xlsx", name + " (4).xlsx",
                                     name + ".xlsx"}));
        for (const QString &p : paths)
            QCOMPARE(readBack(p).shownRow(2).value(2), QString("12.345V"));
        // One file for each saver and nothing else: no temporary file stays behind, whichever
        // thread lost the race for a name.
        QCOMPARE(entries(dir.path()).size(), Savers);
    }

    void failedSaveLeavesNothingAndKeepsTheModel()
    {
        QTemporaryDir dir;
        const auto app = sampleBook();
        // The target folder does not exist.
        const SaveResult missing = app->ActiveWorkbook()->SaveAs(dir.filePath("gone/book"));
        QVERIFY(!missing.ok);
        QVERIFY(!missing.error.isEmpty());
        // Empty means that the save neither created the missing folder nor left a partial file
        // above it.
        QCOMPARE(entries(dir.path()), QStringList());

        // The same workbook saves once the folder is there.
        QVERIFY(QDir(dir.path()).mkdir("gone"));
        const SaveResult saved = app->ActiveWorkbook()->SaveAs(dir.filePath("gone/book"));
        QVERIFY2(saved.ok, qPrintable(saved.error));
        QCOMPARE(readBack(saved.path).shownRow(2).value(2), QString("12.345V"));
        QCOMPARE(entries(dir.filePath("gone")), QStringList{"book.xlsx"});
    }

    void cellsOutsideTheSheetAreRefused()
    {
        Worksheet sheet;
        // Each call has one coordinate out of range and the other valid, so a refusal has a single
        // cause. Counting starts at 1, so 0 is just before the first, and Columns + 1 and MaxRows
        // + 1 are just past the last.
        QVERIFY(!sheet.Cells(0, 1, 1.0));
        QVERIFY(!sheet.Cells(1, 0, 1.0));
        QVERIFY(!sheet.Cells(1, Worksheet::Columns + 1, 1.0));
        QVERIFY(!sheet.Cells(Worksheet::MaxRows + 1, 1, 1.0));
        // A refused cell must not lengthen the sheet, not even when its row was in range, as with
        // row 1 and column 0.
        QCOMPARE(sheet.rowCount(), 0);
    }
};

QTEST_GUILESS_MAIN(XlsxTest)
#include "xlsx_test.moc"
