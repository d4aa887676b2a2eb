#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTime>
#include <array>
#include <variant>
#include <vector>

// The cells of a recording sheet in a compact model, encoded only when the
// workbook is saved, so that a save that fails loses nothing and can simply
// be made again. Everything above it (the row format, the encoder, the
// spreadsheet component) works on this model.

// The text a value label shows ("12.345V"). The sheet keeps it as a number
// with a display format that gives the same text, or as text when it is not
// a number followed by a unit.
struct Reading {
    QString text;
    QChar decimalPoint = u'.'; // the one the text was formatted with
};

// A date and time as the clock showed it, to whole seconds.
struct LocalStamp {
    QDate date;
    QTime time;
    friend bool operator==(const LocalStamp &, const LocalStamp &) = default;
};

// The date and time of a reading as the sheet keeps it: local, whole seconds.
LocalStamp localStamp(const QDateTime &t);

// A number shown with `decimals` decimals and the unit at `unit` in the
// sheet's unit list.
struct QuantityCell {
    double value = 0;
    quint8 decimals = 0;
    quint8 unit = 0;
};

using Cell = std::variant<std::monostate, double, QString, LocalStamp, QuantityCell>;

// A chart of one column over another, drawn from row 2 to the sheet's last
// row, so it always covers the rows the sheet holds when it is saved.
struct ColumnChart {
    int xColumn = 0; // date-times
    int yColumn = 0;
    QString title;
    QString yAxisName;
};

class SheetModel
{
public:
    static constexpr int MaxRows = 1048576;
    static constexpr int Columns = 5;
    using Row = std::array<Cell, Columns>;

    // Rows and columns count from 1. False when the cell lies outside the
    // sheet; nothing is written then.
    bool set(int row, int col, double number);
    bool set(int row, int col, const QString &text);
    bool set(int row, int col, const LocalStamp &time);
    bool set(int row, int col, const Reading &reading);

    // Rows 1 to rowCount(); rows()[r - 1] is row r.
    const std::vector<Row> &rows() const { return m_rows; }
    int rowCount() const { return int(m_rows.size()); }
    const Cell &at(int row, int col) const;
    const QStringList &units() const { return m_units; }

    // Shown on a sheet of their own when the workbook is saved with rows
    // below the header; none by default.
    void setCharts(std::vector<ColumnChart> charts) { m_charts = std::move(charts); }
    const std::vector<ColumnChart> &charts() const { return m_charts; }

private:
    Cell *slot(int row, int col);
    std::vector<Row> m_rows;
    QStringList m_units;
    std::vector<ColumnChart> m_charts;
};
