// The recording's costs: one row, the save of a full workbook (time and peak
// memory), and that save against openpyxl's write-only mode on the same rows.
#include "bookrows.h"
#include "fullbook.h"
#include "journalfile.h"
#include "recorder.h"
#include "spreadsheet.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

// AppendRow of the real recorder on real widgets, its journal line included.
// Rows this close together share one flush of the journal, which follows
// later from the event loop; the flush each reading gets at the real 500 ms
// cadence is measured below.
void BM_AppendRow(benchmark::State &state)
{
    QTemporaryDir dir;
    QPushButton command1(Caption::PortOpen), command2(Caption::Record);
    QLabel ai[3];
    const auto texts = readingTexts(0);
    for (int i = 0; i < 3; ++i)
        ai[i].setText(texts[size_t(i)]);
    FormVars vars;
    vars.AppPath = dir.path();
    vars.RecordFlag = QStringLiteral("0");
    Recorder rec(RecorderUi{&command1, &command2, {&ai[0], &ai[1], &ai[2]}}, vars,
                 [](const QString &) {});
    rec.Command2_Click();
    if (vars.RecordFlag != QLatin1String("1"))
        state.SkipWithError("the recording did not start");
    for (auto _ : state) {
        rec.AppendRow();
        // Stay clear of the rollover, whose save is measured on its own.
        if (vars.RowNo.toInt() == FullBookReadings) {
            state.PauseTiming();
            vars.RowNo = QStringLiteral("2");
            state.ResumeTiming();
        }
    }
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

// The same row into the workbook model alone, without labels or journal.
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

// Our save against openpyxl in write-only mode writing the same rows with the
// same cell types and formats, both timed in this run, median of three each.
// openpyxl's time is the one its script measures around the writing, so the
// interpreter's start and imports do not count against it.
void BM_SaveVsOpenpyxl(benchmark::State &state)
{
    QTemporaryDir dir;
    auto app = SpreadsheetApp::create();
    Workbook *book = app->AddWorkbook();
    fillBook(*book->worksheets(1), FullBookReadings);
    const int runs = 3;
    std::vector<double> ours, theirs, theirProcess;
    for (auto _ : state) {
        for (int i = 0; i < runs; ++i) {
            const auto start = Clock::now();
            const SaveResult saved = book->SaveAs(dir.filePath(QStringLiteral("ours")));
            ours.push_back(msSince(start));
            if (!saved.ok) {
                state.SkipWithError(qPrintable(saved.error));
                return;
            }
            emptyFolder(dir.path());
        }
        for (int i = 0; i < runs; ++i) {
            QProcess py;
            const auto start = Clock::now();
            py.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(QUORVEL_OPENPYXL_SCRIPT),
                      dir.filePath(QStringLiteral("theirs.xlsx")),
                      QString::number(FullBookReadings), firstReadingTime().toString(Qt::ISODate)});
            const bool finished = py.waitForFinished(300000);
            theirProcess.push_back(msSince(start));
            bool number = false;
            const double seconds = py.readAllStandardOutput().trimmed().toDouble(&number);
            if (!finished || py.exitStatus() != QProcess::NormalExit || py.exitCode() != 0 ||
                !number) {
                state.SkipWithError(qPrintable(QStringLiteral("openpyxl run failed: ") +
                                               QString::fromLocal8Bit(py.readAllStandardError())));
                return;
            }
            theirs.push_back(seconds * 1000);
            emptyFolder(dir.path());
        }
    }
    const double ratio = median(theirs) / median(ours);
    state.counters["ours_ms"] = median(ours);
    state.counters["openpyxl_ms"] = median(theirs);
    state.counters["openpyxl_process_ms"] = median(theirProcess);
    state.counters["ratio"] = ratio;
    char label[80];
    std::snprintf(label, sizeof label, "%.1fx faster than openpyxl write-only (target >= 10x)",
                  ratio);
    state.SetLabel(label);
}
BENCHMARK(BM_SaveVsOpenpyxl)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
