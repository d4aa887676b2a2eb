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

inline constexpr int SheetColumns = 5;

// The cell a value label's text becomes: a number with its unit's place in
// units, which grows by a unit it does not hold yet (up to 256 of them); the
// text itself when it is not a number followed by a unit.
Cell readingCell(const Reading &reading, QStringList &units);
using SheetRow = std::array<Cell, SheetColumns>;

// The rows a save encodes, from whoever keeps them: the window's sheet model
// holds its cells, the logger keeps a few bytes a reading and makes the cells
// of a row only when the encoder asks for it.
class RowSource
{
public:
    virtual ~RowSource() = default;
    // Rows 1 to rowCount(), the header included.
    virtual int rowCount() const = 0;
    // Row r, from 1.
    virtual SheetRow row(int r) const = 0;
    // The units that QuantityCell::unit counts in.
    virtual QStringList units() const = 0;
    virtual std::vector<ColumnChart> charts() const = 0;
    // Lines above the charts on their sheet; none by default.
    virtual QStringList chartNotes() const { return {}; }

protected:
    RowSource() = default;
    RowSource(const RowSource &) = default;
    RowSource &operator=(const RowSource &) = default;
};

class SheetModel : public RowSource
{
public:
    static constexpr int MaxRows = 1048576;
    static constexpr int Columns = SheetColumns;
    using Row = SheetRow;

    // Rows and columns count from 1. False when the cell lies outside the
    // sheet; nothing is written then.
    bool set(int row, int col, double number);
    bool set(int row, int col, const QString &text);
    bool set(int row, int col, const LocalStamp &time);
    bool set(int row, int col, const Reading &reading);
    // A whole row, with the units its cells count in.
    bool setRow(int row, const Row &cells, const QStringList &units);

    // Rows 1 to rowCount(); rows()[r - 1] is row r.
    const std::vector<Row> &rows() const { return m_rows; }
    int rowCount() const override { return int(m_rows.size()); }
    SheetRow row(int r) const override { return m_rows[size_t(r - 1)]; }
    const Cell &at(int row, int col) const;
    QStringList units() const override { return m_units; }

    // Shown on a sheet of their own when the workbook is saved with rows
    // below the header; none by default.
    void setCharts(std::vector<ColumnChart> charts) { m_charts = std::move(charts); }
    std::vector<ColumnChart> charts() const override { return m_charts; }

private:
    Cell *slot(int row, int col);
    std::vector<Row> m_rows;
    QStringList m_units;
    std::vector<ColumnChart> m_charts;
};
