#include "recording/core/xlsxfile.h"
#include "recording/core/diskfiles.h"
#include "recording/core/partfile.h"
#include "recording/core/recordformat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <optional>
#include <vector>
#include <xlsxwriter.h>

namespace
{
// What libxlsxwriter writes for a save: about 410 bytes of scratch files a
// row of a recording (the sheet, then its copy for the package) and 24 of
// workbook, measured on a full workbook, and about 20 KiB for one with no
// rows; a little room on top.
constexpr qint64 WriterBytesPerRow = 440;
constexpr qint64 WriterBytesAtLeast = qint64(64) * 1024;

// Columns are wide enough for their longest text; CJK characters take two.
double textWidth(const QString &text)
{
    double w = 0;
    for (const QChar c : text)
        w += c.unicode() >= 0x2E80 ? 2 : 1;
    return w;
}

// Digits before the decimal sign; widths only need to be close, and this runs
// for every cell of a full workbook, so no text is formatted for it.
int integerDigits(double magnitude)
{
    int n = 1;
    for (double limit = 10; magnitude >= limit && n < 308; limit *= 10)
        ++n;
    return n;
}

double cellWidth(const Cell &cell, const std::vector<double> &unitWidths)
{
    struct Visitor {
        const std::vector<double> &unitWidths;
        double operator()(std::monostate) const { return 0; }
        double operator()(double v) const
        {
            if (v == std::floor(v) && std::abs(v) < 1e15)
                return integerDigits(std::abs(v)) + (v < 0 ? 1 : 0);
            return double(QString::number(v, 'g', 15).size());
        }
        double operator()(const QString &s) const { return textWidth(s); }
        double operator()(const LocalStamp &) const
        {
            return double(sizeof(DateTimeDisplayFormat) - 1);
        }
        double operator()(const QuantityCell &q) const
        {
            const double rounded = std::abs(q.value) + 0.5 * std::pow(10.0, -q.decimals);
            const double unit = q.unit < unitWidths.size() ? unitWidths[q.unit] : 0;
            return integerDigits(rounded) + (q.value < 0 ? 1 : 0) +
                   (q.decimals > 0 ? 1 + q.decimals : 0) + unit;
        }
    };
    return std::visit(Visitor{unitWidths}, cell);
}

class LxwWriter
{
public:
    LxwWriter(lxw_workbook *wb, lxw_worksheet *ws, const QStringList &units)
        : m_wb(wb), m_ws(ws), m_units(units)
    {
        m_dateFormat = workbook_add_format(wb);
        format_set_num_format(m_dateFormat, DateTimeDisplayFormat);
    }

    lxw_error write(lxw_row_t r, lxw_col_t c, const Cell &cell)
    {
        if (const auto *v = std::get_if<double>(&cell))
            return worksheet_write_number(m_ws, r, c, *v, nullptr);
        if (const auto *s = std::get_if<QString>(&cell))
            return worksheet_write_string(m_ws, r, c, s->toUtf8().constData(), nullptr);
        if (const auto *t = std::get_if<LocalStamp>(&cell)) {
            lxw_datetime dt{t->date.year(), t->date.month(),  t->date.day(),
                            t->time.hour(), t->time.minute(), double(t->time.second())};
            return worksheet_write_datetime(m_ws, r, c, &dt, m_dateFormat);
        }
        if (const auto *q = std::get_if<QuantityCell>(&cell))
            return worksheet_write_number(m_ws, r, c, q->value, quantity(q->decimals, q->unit));
        return LXW_NO_ERROR;
    }

private:
    lxw_format *quantity(quint8 decimals, quint8 unit)
    {
        const int key = decimals << 8 | unit;
        auto it = m_formats.find(key);
        if (it == m_formats.end()) {
            lxw_format *f = workbook_add_format(m_wb);
            format_set_num_format(
                f, quantityFormat(decimals, m_units.value(unit)).toUtf8().constData());
            it = m_formats.emplace(key, f).first;
        }
        return it->second;
    }

    lxw_workbook *m_wb;
    lxw_worksheet *m_ws;
    const QStringList &m_units;
    lxw_format *m_dateFormat;
    std::map<int, lxw_format *> m_formats;
};

QString lxwError(lxw_error e)
{
    return QString::fromUtf8(lxw_strerror(e));
}

double excelTime(const LocalStamp &t)
{
    lxw_datetime dt{t.date.year(), t.date.month(),  t.date.day(),
                    t.time.hour(), t.time.minute(), double(t.time.second())};
    return lxw_datetime_to_excel_datetime(&dt);
}

// The earliest and the latest time of a column, which need not be the first
// row's and the last row's: the clock may have been set back meanwhile.
struct TimeSpan {
    std::optional<LocalStamp> earliest, latest;
    void take(const LocalStamp &t)
    {
        const auto key = [](const LocalStamp &s) { return std::pair(s.date, s.time); };
        if (!earliest || key(t) < key(*earliest))
            earliest = t;
        if (!latest || key(*latest) < key(t))
            latest = t;
    }
};

// The time axis runs from the round clock time at or before the earliest
// reading to the one at or after the latest, with ticks at round clock
// times, and its labels show the date only when the readings cross one.
void setTimeAxis(lxw_chart_axis *axis, const TimeSpan &span)
{
    if (!span.earliest || !span.latest) {
        chart_axis_set_num_format(axis, "hh:mm");
        return;
    }
    const LocalStamp &first = *span.earliest;
    const LocalStamp &last = *span.latest;
    constexpr double Day = 86400;
    // Seconds since the spreadsheet's day 0, so whole ticks are clock times.
    const double from = std::round(excelTime(first) * Day);
    const double to = std::max(from, std::round(excelTime(last) * Day));
    static const double Ticks[] = {1,     2,   5,       10,      15,       30,      60,    120,
                                   300,   600, 900,     1800,    3600,     7200,    10800, 21600,
                                   43200, Day, 2 * Day, 7 * Day, 14 * Day, 28 * Day};
    double tick = Ticks[std::size(Ticks) - 1];
    for (const double t : Ticks)
        if ((to - from) / t <= 8) {
            tick = t;
            break;
        }
    const double min = std::floor(from / tick) * tick;
    const double max = std::max(min + tick, std::ceil(to / tick) * tick);
    chart_axis_set_min(axis, min / Day);
    chart_axis_set_max(axis, max / Day);
    chart_axis_set_major_unit(axis, tick / Day);
    chart_axis_set_num_format(axis, first.date != last.date ? "mm-dd hh:mm"
                                    : tick < 60             ? "hh:mm:ss"
                                                            : "hh:mm");
}

// An XY chart with straight lines rather than a line chart: a line chart's
// axis takes date-times as dates, so a day's readings would all fall on one
// point, where this axis places each reading at its second.
lxw_error addChart(lxw_workbook *wb, lxw_worksheet *on, lxw_row_t at, int rowCount,
                   const SheetRow &header, const TimeSpan &span, const ColumnChart &spec)
{
    lxw_chart *chart = workbook_add_chart(wb, LXW_CHART_SCATTER_STRAIGHT);
    lxw_chart_series *series = chart ? chart_add_series(chart, nullptr, nullptr) : nullptr;
    if (!series)
        return LXW_ERROR_MEMORY_MALLOC_FAILED;
    const lxw_row_t last = lxw_row_t(rowCount - 1);
    const auto x = lxw_col_t(spec.xColumn - 1);
    const auto y = lxw_col_t(spec.yColumn - 1);
    // References, not copies, so an edit of the cells shows in the chart.
    chart_series_set_categories(series, DataSheetName, 1, x, last, x);
    chart_series_set_values(series, DataSheetName, 1, y, last, y);
    chart_series_set_name_range(series, DataSheetName, 0, y);
    lxw_chart_line line{};
    line.width = 1.5;
    chart_series_set_line(series, &line);

    chart_title_set_name(chart, spec.title.toUtf8().constData());
    chart_legend_set_position(chart, LXW_CHART_LEGEND_NONE);
    if (const auto *name = std::get_if<QString>(&header[size_t(spec.xColumn - 1)]))
        chart_axis_set_name(chart->x_axis, name->toUtf8().constData());
    setTimeAxis(chart->x_axis, span);
    chart_axis_set_name(chart->y_axis, spec.yAxisName.toUtf8().constData());

    lxw_chart_options options{};
    options.x_scale = 2;
    options.y_scale = 1.25;
    return worksheet_insert_chart_opt(on, at, 0, chart, &options);
}

// The charts one below the other, on one page when printed.
lxw_error addChartSheet(lxw_workbook *wb, const RowSource &sheet,
                        const std::vector<ColumnChart> &charts,
                        const std::array<TimeSpan, SheetColumns> &spans)
{
    if (charts.empty() || sheet.rowCount() < 2)
        return LXW_NO_ERROR;
    const SheetRow header = sheet.row(1);
    lxw_worksheet *ws = workbook_add_worksheet(wb, ChartSheetName);
    if (!ws)
        return LXW_ERROR_MEMORY_MALLOC_FAILED;
    worksheet_set_paper(ws, 9); // A4
    worksheet_fit_to_pages(ws, 1, 1);
    // A chart 1.25 times the default height spans 18 rows of 20 pixels.
    constexpr lxw_row_t RowsPerChart = 19;
    lxw_row_t at = 0;
    const QStringList notes = sheet.chartNotes();
    for (const QString &note : notes) {
        if (const lxw_error e =
                worksheet_write_string(ws, at++, 0, note.toUtf8().constData(), nullptr);
            e != LXW_NO_ERROR)
            return e;
    }
    if (!notes.isEmpty())
        ++at;
    for (const ColumnChart &spec : charts) {
        if (spec.xColumn < 1 || spec.xColumn > SheetColumns)
            continue;
        if (const lxw_error e = addChart(wb, ws, at, sheet.rowCount(), header,
                                         spans[size_t(spec.xColumn - 1)], spec);
            e != LXW_NO_ERROR)
            return e;
        at += RowsPerChart;
    }
    return LXW_NO_ERROR;
}
} // namespace

namespace
{
// A name as libxlsxwriter opens it: the system's bytes, and UTF-8 on Windows,
// where it opens files through their wide names.
QByteArray writerName(const QString &path)
{
#ifdef Q_OS_WIN
    return path.toUtf8();
#else
    return QFile::encodeName(path);
#endif
}
} // namespace

SaveResult writeXlsx(const RowSource &sheet, const QString &path, const QString &scratchFolder)
{
    const QByteArray file = writerName(path);
    // Scratch files of the writer go to a folder of the save's own beside
    // the target, which is known to be writable, rather than to a /tmp that
    // may be small or missing; whatever a killed save leaves there is
    // swept with its part file.
    QByteArray tmpdir =
        writerName(scratchFolder.isEmpty() ? QFileInfo(path).absolutePath() : scratchFolder);
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    options.tmpdir = tmpdir.data();
    lxw_workbook *wb = workbook_new_opt(file.constData(), &options);
    if (!wb)
        return {false, path, QStringLiteral("cannot start the workbook writer")};
    lxw_worksheet *ws = workbook_add_worksheet(wb, DataSheetName);
    if (!ws) {
        workbook_close(wb);
        QFile::remove(path);
        return {false, path, QStringLiteral("cannot add a worksheet")};
    }

    const QStringList units = sheet.units();
    const std::vector<ColumnChart> charts = sheet.charts();
    std::vector<double> unitWidths;
    for (const QString &unit : units)
        unitWidths.push_back(textWidth(unit));
    std::array<double, SheetColumns> widths{};
    std::array<TimeSpan, SheetColumns> spans;
    const int rows = sheet.rowCount();
    for (int r = 1; r <= rows; ++r) {
        const SheetRow row = sheet.row(r);
        for (size_t c = 0; c < row.size(); ++c) {
            widths[c] = std::max(widths[c], cellWidth(row[c], unitWidths));
            if (const auto *t = std::get_if<LocalStamp>(&row[c]); t && r > 1)
                spans[c].take(*t);
        }
    }
    for (size_t c = 0; c < widths.size(); ++c)
        worksheet_set_column(ws, lxw_col_t(c), lxw_col_t(c), std::max(8.43, widths[c] + 2),
                             nullptr);

    LxwWriter writer(wb, ws, units);
    lxw_error failed = LXW_NO_ERROR;
    for (int r = 1; r <= rows && failed == LXW_NO_ERROR; ++r) {
        const SheetRow row = sheet.row(r);
        for (size_t c = 0; c < row.size() && failed == LXW_NO_ERROR; ++c)
            failed = writer.write(lxw_row_t(r - 1), lxw_col_t(c), row[c]);
    }
    if (failed == LXW_NO_ERROR)
        failed = addChartSheet(wb, sheet, charts, spans);
    const lxw_error closed = workbook_close(wb);
    if (failed == LXW_NO_ERROR)
        failed = closed;
    if (failed != LXW_NO_ERROR) {
        QFile::remove(path);
        return {false, path, lxwError(failed)};
    }
    return {true, path, {}};
}

SaveResult saveWorkbookFile(const RowSource &sheet, const QString &FileName,
                            const BeforeNaming &beforeNaming)
{
    const QFileInfo target(FileName);
    const QString folder = target.absolutePath();
    const QString base = target.fileName();
    const QString wanted = numberedPath(folder, base, 1);

    // Created here rather than by QTemporaryFile so that the workbook gets the
    // usual permissions (0666 less the umask), not owner-only ones. Held
    // until it has its name, so that no start-up takes it for a stray one.
    QString tmpName;
    QString error;
    HeldPartFile part;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString name =
            QDir(folder).filePath(partFileName(base, QRandomGenerator::global()->generate()));
        const HeldPartFile::Result r = part.create(name, &error);
        if (r == HeldPartFile::Result::Held) {
            tmpName = name;
            break;
        }
        // Only a name taken by chance is worth another try.
        if (r == HeldPartFile::Result::Failed)
            break;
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

    // libxlsxwriter tells of a disk that fills up under it on stderr, in
    // words of its own; a disk that cannot take what it needs is refused here
    // instead, in ours.
    const qint64 free = freeBytes(folder);
    const qint64 need = qint64(sheet.rowCount()) * WriterBytesPerRow + WriterBytesAtLeast;
    if (free >= 0 && free < need)
        return {false, wanted,
                QStringLiteral("not enough space on the disk (%1 KiB needed, %2 KiB free)")
                    .arg((need + 1023) / 1024)
                    .arg(free / 1024)};

    const QString scratch = partScratchFolder(tmpName);
    const bool ownScratch = QDir().mkdir(scratch);
    const SaveResult written = writeXlsx(sheet, tmpName, ownScratch ? scratch : QString());
    if (ownScratch)
        removeScratchFolder(scratch);
    if (!written.ok)
        return {false, wanted, written.error};

    // On the disk before it gets its name, so a crash leaves either the whole
    // workbook under that name or none.
    FileIdentity identity;
    {
        // Opened for writing: Windows flushes only a file open for writing.
        const int fd = openFile(tmpName, OpenWrite);
        if (fd >= 0 && syncAll(fd))
            identity = identityOf(fd);
        closeFile(fd);
        if (!identity.valid())
            return {false, wanted, QStringLiteral("cannot flush the workbook to disk")};
    }

    // A save of the same name elsewhere (another instance) may take a name
    // at any moment; a name that is taken is never replaced, the next is tried.
    for (int n = 1; n < 100000; ++n) {
        const QString path = numberedPath(folder, base, n);
        if (identityOf(path).valid())
            continue;
        if (beforeNaming)
            beforeNaming(path, identity);
        switch (renameNoReplace(tmpName, path, &error)) {
        case RenameResult::Renamed:
            cleanup.name.clear();
            // The new name has to be on the disk too before anything that
            // relies on the workbook being there (its journal) goes.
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
