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
            if (format != QLatin1String("yyyy-mm-dd  hh:mm:ss"))
                return QStringLiteral("<format %1>").arg(format);
            return QDateTime::fromString(value.toString(), Qt::ISODate)
                .toString(QStringLiteral("yyyy-MM-dd  hh:mm:ss"));
        }
        if (type == QLatin1String("n")) {
            if (format == QLatin1String("General"))
                return QString::number(value.toDouble(), 'g', 15);
            static const QRegularExpression quantity(
                QStringLiteral(R"re(^0(?:\.(0+))?(?:"(.*)")?$)re"));
            const auto m = quantity.match(format);
            if (!m.hasMatch())
                return QStringLiteral("<format %1>").arg(format);
            return QString::number(value.toDouble(), 'f', int(m.captured(1).size())) +
                   m.captured(2);
        }
        return QString();
    }
};

struct ReadBook {
    QString error; // empty when the reader succeeded
    QStringList sheets, warnings;
    int maxRow = 0, maxCol = 0;
    QMap<QString, double> widths;
    QMap<int, QList<ReadCell>> rows;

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
    if (!py.waitForFinished(120000) || py.exitStatus() != QProcess::NormalExit ||
        py.exitCode() != 0) {
        py.kill();
        book.error =
            QStringLiteral("reader failed: ") + QString::fromUtf8(py.readAllStandardError());
        return book;
    }
    const QJsonObject o = QJsonDocument::fromJson(py.readAllStandardOutput()).object();
    for (const QJsonValue &s : o.value(QLatin1String("sheets")).toArray())
        book.sheets << s.toString();
    for (const QJsonValue &w : o.value(QLatin1String("warnings")).toArray())
        book.warnings << w.toString();
    book.maxRow = o.value(QLatin1String("max_row")).toInt();
    book.maxCol = o.value(QLatin1String("max_col")).toInt();
    const QJsonObject widths = o.value(QLatin1String("widths")).toObject();
    for (auto it = widths.begin(); it != widths.end(); ++it)
        book.widths[it.key()] = it.value().toDouble();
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
