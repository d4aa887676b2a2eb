/*
 * readBack() runs the dump script as a child process and copies the JSON object it prints into a
 * ReadBook. ReadCell::shown() then turns a stored value and its format into display text, and
 * recordingChartsMismatch() holds the charts against a fixed layout. A failed run is told only by
 * ReadBook::error, with the other fields left at their defaults, so look at error first. Keys
 * absent from the JSON become empty strings, empty lists or zeros.
 */
#pragma once

// Reads a workbook back through an independent reader (openpyxl under
// Debian's Python) and renders cells the way a spreadsheet shows them for the
// few display formats the recording uses.

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QtNumeric>

// The type decides how value is read: text for "s", ISO date text for "d", a number for "n". An
// empty or other type shows as an empty string.
struct ReadCell {
    QString type; // "n", "s", "d" or empty
    QJsonValue value;
    QString format;

    // The text a spreadsheet program displays for this cell.
    QString shown() const
    {
        if (type == QLatin1String("s"))
            return value.toString();
        if (type == QLatin1String("d")) {
            // Just this one date format is rendered. Another one comes back as "<format ...>", so
            // a comparison in a test fails and names the format it met.
            if (format != QLatin1String("yyyy-mm-dd  hh:mm:ss"))
                return QStringLiteral("<format %1>").arg(format);
            return QDateTime::fromString(value.toString(), Qt::ISODate)
                .toString(QStringLiteral("yyyy-MM-dd  hh:mm:ss"));
        }
        if (type == QLatin1String("n")) {
            // Fifteen significant digits hide binary rounding: 0.30000000000000004 shows as 0.3.
            if (format == QLatin1String("General"))
                return QString::number(value.toDouble(), 'g', 15);
            // Group 1 holds the zeros after the point and group 2 the quoted unit; both may be
            // absent. It is static so that the pattern is compiled once and not for each cell.
            static const QRegularExpression quantity(
                QStringLiteral(R"re(^0(?:\.(0+))?(?:"(.*)")?$)re"));
            const auto m = quantity.match(format);
            if (!m.hasMatch())
                return QStringLiteral("<format %1>").arg(format);
            // The number of zeros is the number of decimals: 1.5 with the format 0.00"mA" has "00"
            // in group 1 and shows as 1.50mA. The format 0 captures nothing and gives no decimals.
            return QString::number(value.toDouble(), 'f', int(m.captured(1).size())) +
                   m.captured(2);
        }
        return QString();
    }
};

// NaN is not equal to itself, so ask for an unset bound with qIsNaN() and not with ==.
struct ReadAxis {
    QString tag, title, format;
    // The bounds set on the axis, as the spreadsheet's serial numbers (days
    // since 1899-12-30); NaN where none is set.
    double min = qQNaN(), max = qQNaN();
};

struct ReadSeries {
    QString name, x, y; // references
};

// readBack() fills this struct, ReadCell, ReadAxis and ReadSeries by position. Swapping two fields
// of the same type would still compile but mix up their values.
struct ReadChart {
    QString sheet, type, title;
    ReadAxis xAxis, yAxis;
    QList<ReadSeries> series;
    int row = 0; // of the top left corner, from 0
};

struct ReadBook {
    QString error; // empty when the reader succeeded
    QStringList sheets, warnings;
    QString active;
    QList<ReadChart> charts;
    int maxRow = 0, maxCol = 0;
    QMap<QString, double> widths;
    QMap<int, QList<ReadCell>> rows;

    // Columns count from 1 while the list counts from 0, so cell(5, 3) is element 2 of the list
    // for row 5. A row or column that was not read gives a default ReadCell instead of failing.
    ReadCell cell(int row, int col) const { return rows.value(row).value(col - 1); }
    QStringList shownRow(int row) const
    {
        QStringList out;
        for (const ReadCell &c : rows.value(row))
            out << c.shown();
        return out;
    }
};

// rows: "FIRST-LAST[,FIRST-LAST...]", all rows when empty.
inline ReadBook readBack(const QString &path, bool readOnly = false, const QString &rows = {})
{
    ReadBook book;
    QStringList args{
        qEnvironmentVariable("QUORVEL_SOURCE_DIR") + QStringLiteral("/testing/dump_xlsx.py"), path};
    if (readOnly)
        args << QStringLiteral("--read-only");
    if (!rows.isEmpty())
        args << QStringLiteral("--rows") << rows;
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"), args);
    // One branch takes in a reader that did not start, ran longer than two minutes, crashed or
    // ended with another status than 0. The kill matters for the one still running.
    if (!py.waitForFinished(120000) || py.exitStatus() != QProcess::NormalExit ||
        py.exitCode() != 0) {
        py.kill();
        // The fixed prefix keeps error from being empty even when the reader printed nothing to
        // stderr.
        book.error =
            QStringLiteral("reader failed: ") + QString::fromUtf8(py.readAllStandardError());
        return book;
    }
    const QJsonObject o = QJsonDocument::fromJson(py.readAllStandardOutput()).object();
    for (const QJsonValue &s : o.value(QLatin1String("sheets")).toArray())
        book.sheets << s.toString();
    for (const QJsonValue &w : o.value(QLatin1String("warnings")).toArray())
        book.warnings << w.toString();
    book.active = o.value(QLatin1String("active")).toString();
    const auto axis = [](const QJsonValue &v) {
        const QJsonObject a = v.toObject();
        // A bound that is null or absent must become NaN, since 0 is a serial number an axis could
        // really have.
        const auto bound = [&](const char *key) {
            const QJsonValue b = a.value(QLatin1String(key));
            return b.isDouble() ? b.toDouble() : qQNaN();
        };
        return ReadAxis{a.value(QLatin1String("tag")).toString(),
                        a.value(QLatin1String("title")).toString(),
                        a.value(QLatin1String("format")).toString(), bound("min"), bound("max")};
    };
    for (const QJsonValue &c : o.value(QLatin1String("charts")).toArray()) {
        const QJsonObject co = c.toObject();
        ReadChart chart{
            co.value(QLatin1String("sheet")).toString(), co.value(QLatin1String("type")).toString(),
            co.value(QLatin1String("title")).toString(), axis(co.value(QLatin1String("x_axis"))),
            axis(co.value(QLatin1String("y_axis"))),     {},
            co.value(QLatin1String("row")).toInt()};
        for (const QJsonValue &s : co.value(QLatin1String("series")).toArray()) {
            const QJsonObject so = s.toObject();
            chart.series << ReadSeries{so.value(QLatin1String("name")).toString(),
                                       so.value(QLatin1String("x")).toString(),
                                       so.value(QLatin1String("y")).toString()};
        }
        book.charts << chart;
    }
    book.maxRow = o.value(QLatin1String("max_row")).toInt();
    book.maxCol = o.value(QLatin1String("max_col")).toInt();
    const QJsonObject widths = o.value(QLatin1String("widths")).toObject();
    for (auto it = widths.begin(); it != widths.end(); ++it)
        book.widths[it.key()] = it.value().toDouble();
    // The JSON keys are row numbers as text, where "10" sorts before "2". Turning them into ints
    // lets the map keep the rows in numeric order.
    const QJsonObject rs = o.value(QLatin1String("rows")).toObject();
    for (auto it = rs.begin(); it != rs.end(); ++it) {
        QList<ReadCell> cells;
        for (const QJsonValue &c : it.value().toArray()) {
            const QJsonObject co = c.toObject();
            cells << ReadCell{co.value(QLatin1String("t")).toString(), co.value(QLatin1String("v")),
                              co.value(QLatin1String("f")).toString()};
        }
        book.rows[it.key().toInt()] = cells;
    }
    return book;
}

// What is wrong with the charts of a recording whose last reading is in row
// lastRow: voltage, current and power over time on a second sheet, each
// series referring to the first sheet's cells. Empty when nothing is.
inline QString recordingChartsMismatch(const ReadBook &book, int lastRow)
{
    // The checks go from the whole book down to single references and stop at the first
    // difference. The text returned tells what was found, not what was expected.
    if (book.sheets != QStringList({QStringLiteral("Sheet1"), QStringLiteral("图表")}))
        return QStringLiteral("sheets: ") + book.sheets.join(u',');
    if (book.active != QLatin1String("Sheet1"))
        return QStringLiteral("active sheet: ") + book.active;
    // The loop below indexes charts 0 to 2, so the count has to be settled first.
    if (book.charts.size() != 3)
        return QStringLiteral("%1 charts").arg(book.charts.size());
    // The order counts: entry i is held against book.charts[i]. The column is where the series
    // takes its y values and its name, and the unit is the title of the y axis.
    const struct {
        QString title, column, unit;
    } expected[] = {{QStringLiteral("电压 (V)"), QStringLiteral("C"), QStringLiteral("V")},
                    {QStringLiteral("电流 (mA)"), QStringLiteral("D"), QStringLiteral("mA")},
                    {QStringLiteral("功率 (W)"), QStringLiteral("E"), QStringLiteral("W")}};
    const QString last = QString::number(lastRow);
    // Starts below 0 so that the first chart may sit in row 0.
    int previousRow = -1;
    for (int i = 0; i < 3; ++i) {
        const ReadChart &c = book.charts[i];
        const auto &e = expected[i];
        const QString where = QStringLiteral("chart %1: ").arg(i + 1);
        if (c.sheet != QStringLiteral("图表") || c.type != QLatin1String("scatterChart") ||
            c.title != e.title)
            return where + c.sheet + u' ' + c.type + u' ' + c.title;
        // A value axis of date-times, not a category axis of dates.
        if (c.xAxis.tag != QLatin1String("valAx") || c.xAxis.title != QStringLiteral("时间") ||
            !c.xAxis.format.contains(QLatin1String("hh:mm")))
            return where + QStringLiteral("x axis ") + c.xAxis.tag + u' ' + c.xAxis.title + u' ' +
                   c.xAxis.format;
        if (c.yAxis.title != e.unit)
            return where + QStringLiteral("y axis ") + c.yAxis.title;
        if (c.series.size() != 1)
            return where + QStringLiteral("%1 series").arg(c.series.size());
        const ReadSeries &s = c.series[0];
        // The series name refers to the heading in row 1, for example Sheet1!$C$1; the readings
        // start in row 2.
        const QString name = QStringLiteral("Sheet1!$%1$1").arg(e.column);
        // A range of one cell is written as that cell.
        const auto range = [&](const QString &col) {
            // For column C, a lastRow of 5 gives Sheet1!$C$2:$C$5, and a lastRow of 2 gives just
            // Sheet1!$C$2.
            return QStringLiteral("Sheet1!$%1$2").arg(col) +
                   (lastRow > 2 ? QStringLiteral(":$%1$%2").arg(col, last) : QString());
        };
        // The three charts share column B as their x values; only the y column differs.
        const QString x = range(QStringLiteral("B"));
        const QString y = range(e.column);
        if (s.name != name || s.x != x || s.y != y)
            return where + s.name + u' ' + s.x + u' ' + s.y;
        // One below the other, not on top of each other.
        if (c.row <= previousRow)
            return where + QStringLiteral("at row %1").arg(c.row);
        previousRow = c.row;
    }
    return {};
}
