// The recording's costs: one row, the save of a full workbook (time and peak
// memory), and that save against the writer's floor and two Python writers
// on the same workbook.
#include "bench/fullbook.h"
#include "recording/core/bookrows.h"
#include "recording/core/journalfile.h"
#include "recording/core/journalwriter.h"
#include "recording/core/recordformat.h"
#include "recording/core/spreadsheet.h"
#include "recording/core/xlsxfile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <xlsxwriter.h>

namespace
{

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One "VmRSS:"-style line of /proc/self/status, in MiB.
double statusMiB(const char *key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(key) + ':';
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

// Removes every file that a save left in dir.
void emptyFolder(const QString &dir)
{
    QDir d(dir);
    for (const QString &name : d.entryList(QDir::Files | QDir::Hidden))
        d.remove(name);
}

// What recording a reading costs the thread that polls: its row made from
// the three value texts and the clock, written into the sheet model with the
// row format, and handed to the journal writer, whose own thread writes and
// flushes it (that flush is measured below). The event loop that takes the
// writer's reports runs now and then outside the timing, as it would between
// polls.
void BM_AppendRow(benchmark::State &state)
{
    QTemporaryDir dir;
    Worksheet sheet;
    writeHeaderRow(sheet);
    JournalWriter journal;
    const int book = journal.open({dir.path(), true}, bookStamp(firstReadingTime()));
    const auto texts = readingTexts(0);
    int serial = 1;
    for (auto _ : state) {
        const ReadingRow row{serial, localStamp(QDateTime::currentDateTime()), texts, u'.'};
        writeReadingRow(sheet, row);
        journal.append(book, row);
        // Stay clear of the rollover, whose save is measured on its own.
        if (++serial > FullBookReadings)
            serial = 1;
        if ((serial & 1023) == 0) {
            state.PauseTiming();
            QCoreApplication::processEvents();
            state.ResumeTiming();
        }
    }
    journal.waitIdle();
    if (!journal.kept(book))
        state.SkipWithError("the journal did not take every row");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendRow);

// One reading's journal line put on the disk, as each reading is when
// readings come 500 ms apart: the write and its fdatasync.
void BM_JournalRowFlushed(benchmark::State &state)
{
    QTemporaryDir dir;
    QString error;
    auto journal = JournalFile::create(dir.path(), QStringLiteral("bench"), &error);
    if (!journal) {
        state.SkipWithError(qPrintable(error));
        return;
    }
    const ReadingRow row{1, localStamp(firstReadingTime()), readingTexts(0)};
    for (auto _ : state) {
        if (!journal->append(row) || !journal->sync()) {
            state.SkipWithError("the journal could not be written");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JournalRowFlushed);

// The five cell writes of a row into the workbook model alone, without the
// clock or the journal.
void BM_AppendRow_ModelOnly(benchmark::State &state)
{
    Worksheet sheet;
    fillBook(sheet, 0);
    const auto texts = readingTexts(0);
    const QDateTime now = firstReadingTime();
    int serial = 1;
    for (auto _ : state) {
        writeReading(sheet, serial, now, texts);
        if (++serial > FullBookReadings)
            serial = 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendRow_ModelOnly);

// Builds a full workbook and saves it in a child process, which reports its
// resident size after building and its high-water mark after the save.
struct PeakMemory {
    double atStart = -1, withBook = -1, peak = -1;
    bool ok = false;
};

PeakMemory saveInChild(const QString &dir)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {};
    }
    if (pid == 0) {
        ::close(fds[0]);
        PeakMemory m;
        m.atStart = statusMiB("VmRSS");
        {
            auto app = SpreadsheetApp::create();
            Workbook *book = app->AddWorkbook();
            fillBook(*book->worksheets(1), FullBookReadings);
            m.withBook = statusMiB("VmRSS");
            m.ok = book->SaveAs(dir + QStringLiteral("/child")).ok;
        }
        m.peak = statusMiB("VmHWM");
        const bool written = ::write(fds[1], &m, sizeof m) == ssize_t(sizeof m);
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    PeakMemory m;
    const bool got = ::read(fds[0], &m, sizeof m) == ssize_t(sizeof m);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    m.ok = m.ok && got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return m;
}

// The save of a full workbook (65533 readings and the header) as the recorder
// makes it: encode, flush, rename into place. Then, once, the same in a child
// process for its peak memory.
void BM_SaveFullWorkbook(benchmark::State &state)
{
    QTemporaryDir dir;
    auto app = SpreadsheetApp::create();
    Workbook *book = app->AddWorkbook();
    fillBook(*book->worksheets(1), FullBookReadings);
    for (auto _ : state) {
        const SaveResult saved = book->SaveAs(dir.filePath(QStringLiteral("full")));
        state.PauseTiming();
        if (!saved.ok)
            state.SkipWithError(qPrintable(saved.error));
        emptyFolder(dir.path());
        state.ResumeTiming();
    }
    const PeakMemory m = saveInChild(dir.path());
    if (!m.ok)
        state.SkipWithError("the save in the child process failed");
    state.counters["rss_start_MiB"] = m.atStart;
    state.counters["rss_book_MiB"] = m.withBook;
    state.counters["peak_MiB"] = m.peak;
    state.SetItemsProcessed(state.iterations() * FullBookReadings);
}
BENCHMARK(BM_SaveFullWorkbook)->Unit(benchmark::kMillisecond)->Iterations(5);

// The floor: the same workbook as a full recording's save, charts included,
// written by direct libxlsxwriter calls from values computed on the fly,
// with no model, no width pass and no flush to the disk.
bool writeFloor(const QString &path)
{
    const QByteArray file = QFile::encodeName(path);
    QByteArray tmpdir = QFile::encodeName(QFileInfo(path).absolutePath());
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    options.tmpdir = tmpdir.data();
    lxw_workbook *wb = workbook_new_opt(file.constData(), &options);
    if (!wb)
        return false;
    lxw_worksheet *ws = workbook_add_worksheet(wb, "Sheet1");
    lxw_format *date = workbook_add_format(wb);
    format_set_num_format(date, "yyyy-mm-dd  hh:mm:ss");
    const char *units[] = {R"(0.000"V")", R"(0.000"mA")", R"(0.000"W")"};
    lxw_format *unit[3];
    for (int k = 0; k < 3; ++k) {
        unit[k] = workbook_add_format(wb);
        format_set_num_format(unit[k], units[k]);
    }
    const double widths[] = {8.43, 22, 9, 9, 8.43};
    for (lxw_col_t c = 0; c < 5; ++c)
        worksheet_set_column(ws, c, c, widths[c], nullptr);
    const char *header[] = {"序号", "时间", "电压", "电流", "功率"};
    for (lxw_col_t c = 0; c < 5; ++c)
        worksheet_write_string(ws, 0, c, header[c], nullptr);
    // firstReadingTime() plus i seconds; 65533 seconds reach into the next day
    // and no further.
    const int start = 14 * 3600 + 7 * 60 + 9;
    for (int i = 0; i < FullBookReadings; ++i) {
        const lxw_row_t r = lxw_row_t(i + 1);
        const int s = start + i;
        lxw_datetime dt{2024, 3, 5 + s / 86400, s % 86400 / 3600, s % 3600 / 60, double(s % 60)};
        worksheet_write_number(ws, r, 0, i + 1, nullptr);
        worksheet_write_datetime(ws, r, 1, &dt, date);
        worksheet_write_number(ws, r, 2, (12345 + i % 100) / 1000.0, unit[0]);
        worksheet_write_number(ws, r, 3, (123 + i % 7) / 1000.0, unit[1]);
        worksheet_write_number(ws, r, 4, (1234 + i % 50) / 1000.0, unit[2]);
    }
    // The axis of 65533 seconds from 14:07:09: ticks every 3 hours, from 12:00
    // to 09:00 the next day.
    lxw_datetime from{2024, 3, 5, 12, 0, 0}, to{2024, 3, 6, 9, 0, 0};
    lxw_worksheet *cs = workbook_add_worksheet(wb, "图表");
    worksheet_set_paper(cs, 9);
    worksheet_fit_to_pages(cs, 1, 1);
    const char *titles[] = {"电压 (V)", "电流 (mA)", "功率 (W)"};
    const char *names[] = {"V", "mA", "W"};
    const auto last = lxw_row_t(FullBookReadings);
    for (lxw_col_t k = 0; k < 3; ++k) {
        lxw_chart *chart = workbook_add_chart(wb, LXW_CHART_SCATTER_STRAIGHT);
        lxw_chart_series *series = chart_add_series(chart, nullptr, nullptr);
        chart_series_set_categories(series, "Sheet1", 1, 1, last, 1);
        chart_series_set_values(series, "Sheet1", 1, 2 + k, last, 2 + k);
        chart_series_set_name_range(series, "Sheet1", 0, 2 + k);
        lxw_chart_line line{};
        line.width = 1.5;
        chart_series_set_line(series, &line);
        chart_title_set_name(chart, titles[k]);
        chart_legend_set_position(chart, LXW_CHART_LEGEND_NONE);
        chart_axis_set_name(chart->x_axis, "时间");
        chart_axis_set_min(chart->x_axis, lxw_datetime_to_excel_datetime(&from));
        chart_axis_set_max(chart->x_axis, lxw_datetime_to_excel_datetime(&to));
        chart_axis_set_major_unit(chart->x_axis, 3.0 / 24);
        chart_axis_set_num_format(chart->x_axis, "mm-dd hh:mm");
        chart_axis_set_name(chart->y_axis, names[k]);
        lxw_chart_options place{};
        place.x_scale = 2;
        place.y_scale = 1.25;
        worksheet_insert_chart_opt(cs, k * 19, 0, chart, &place);
    }
    return workbook_close(wb) == LXW_NO_ERROR;
}

// One run of a peer's script: the seconds it measured around the writing.
std::optional<double> runPeer(const char *script, const QString &out, QString *error)
{
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"),
             {QString::fromUtf8(script), out, QString::number(FullBookReadings),
              firstReadingTime().toString(Qt::ISODate)});
    const bool finished = py.waitForFinished(300000);
    bool number = false;
    const double seconds = py.readAllStandardOutput().trimmed().toDouble(&number);
    if (!finished || py.exitStatus() != QProcess::NormalExit || py.exitCode() != 0 || !number) {
        py.kill();
        *error = QString::fromUtf8(script) + QStringLiteral(" failed: ") +
                 QString::fromLocal8Bit(py.readAllStandardError());
        return std::nullopt;
    }
    return seconds;
}

// Our save of a full workbook with its charts (SaveAs: encode, flush to the
// disk, rename into place; and the encoding alone), side by side in one run with
// the floor (direct libxlsxwriter calls, above), Python's xlsxwriter in
// constant-memory mode and openpyxl in write-only mode writing the same
// workbook; median of three runs each, taken in turns so that a change of
// load on the machine falls on all of them. The peers' times are those their
// scripts measure around the writing, without the interpreter's start.
void BM_SaveVsOpenpyxl(benchmark::State &state)
{
    QTemporaryDir dir;
    auto app = SpreadsheetApp::create();
    Workbook *book = app->AddWorkbook();
    fillBook(*book->worksheets(1), FullBookReadings);
    const int runs = 3;
    std::vector<double> ours, encodeOnly, floor, xlsxwriter, openpyxl;
    QString error;
    for (auto _ : state) {
        for (int i = 0; i < runs; ++i) {
            auto start = Clock::now();
            const SaveResult saved = book->SaveAs(dir.filePath(QStringLiteral("ours")));
            ours.push_back(msSince(start));
            start = Clock::now();
            const SaveResult encoded =
                writeXlsx(book->sheet(), dir.filePath(QStringLiteral("encoded.xlsx")));
            encodeOnly.push_back(msSince(start));
            start = Clock::now();
            const bool floorWritten = writeFloor(dir.filePath(QStringLiteral("floor.xlsx")));
            floor.push_back(msSince(start));
            if (!saved.ok || !encoded.ok || !floorWritten) {
                state.SkipWithError(saved.ok ? "the floor could not be written"
                                             : qPrintable(saved.error));
                return;
            }
            const auto x = runPeer(QUORVEL_XLSXWRITER_SCRIPT,
                                   dir.filePath(QStringLiteral("xlsxwriter.xlsx")), &error);
            const auto o = runPeer(QUORVEL_OPENPYXL_SCRIPT,
                                   dir.filePath(QStringLiteral("openpyxl.xlsx")), &error);
            if (!x || !o) {
                state.SkipWithError(qPrintable(error));
                return;
            }
            xlsxwriter.push_back(*x * 1000);
            openpyxl.push_back(*o * 1000);
            emptyFolder(dir.path());
        }
    }
    const double own = median(ours);
    state.counters["ours_ms"] = own;
    state.counters["encode_only_ms"] = median(encodeOnly);
    state.counters["floor_ms"] = median(floor);
    state.counters["xlsxwriter_py_ms"] = median(xlsxwriter);
    state.counters["openpyxl_ms"] = median(openpyxl);
    state.counters["vs_floor"] = own / median(floor);
    state.counters["encode_vs_floor"] = median(encodeOnly) / median(floor);
    state.counters["xlsxwriter_py_vs_ours"] = median(xlsxwriter) / own;
    state.counters["openpyxl_vs_ours"] = median(openpyxl) / own;
    char label[160];
    std::snprintf(label, sizeof label,
                  "%.2fx the floor (target <= 1.1x), %.1fx faster than xlsxwriter "
                  "(target >= 3.5x), %.1fx faster than openpyxl",
                  own / median(floor), median(xlsxwriter) / own, median(openpyxl) / own);
    state.SetLabel(label);
}
BENCHMARK(BM_SaveVsOpenpyxl)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
