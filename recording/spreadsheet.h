#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTime>
#include <array>
#include <memory>
#include <variant>
#include <vector>

// The spreadsheet component the recorder drives: an application that holds a
// workbook, whose first worksheet takes the cells, and that saves it as .xlsx.
// Cells are kept here in a compact model and only encoded at save time, so a
// save that fails loses nothing and can simply be made again.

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

// A number shown with `decimals` decimals and the unit at `unit` in the
// sheet's unit list.
struct QuantityCell {
    double value = 0;
    quint8 decimals = 0;
    quint8 unit = 0;
};

using Cell = std::variant<std::monostate, double, QString, LocalStamp, QuantityCell>;

class Worksheet
{
public:
    static constexpr int MaxRows = 1048576;
    static constexpr int Columns = 5;
    using Row = std::array<Cell, Columns>;

    // Rows and columns count from 1. False when the cell lies outside the
    // sheet; nothing is written then.
    bool Cells(int row, int col, double number);
    bool Cells(int row, int col, const QString &text);
    bool Cells(int row, int col, const QDateTime &time);
    bool Cells(int row, int col, const LocalStamp &time);
    bool Cells(int row, int col, const Reading &reading);

    // Rows 1 to rowCount(); rows()[r - 1] is row r.
    const std::vector<Row> &rows() const { return m_rows; }
    int rowCount() const { return int(m_rows.size()); }
    const Cell &at(int row, int col) const;
    const QStringList &units() const { return m_units; }

private:
    Cell *slot(int row, int col);
    std::vector<Row> m_rows;
    QStringList m_units;
};

struct SaveResult {
    bool ok = false;
    QString path;  // the file written, with its extension
    QString error; // why not, when !ok
};

class Workbook
{
public:
    // Worksheet 1 is the only one a new workbook has.
    Worksheet *worksheets(int index);
    const Worksheet &sheet() const { return m_sheet; }

    // Writes the whole workbook as FileName + ".xlsx" (or " (2)" and on when
    // that file exists) and keeps it open, saved or not.
    SaveResult SaveAs(const QString &FileName) const;

private:
    Worksheet m_sheet;
};

class SpreadsheetApp
{
public:
    static std::unique_ptr<SpreadsheetApp> create();

    // Nothing of the component is ever shown; kept for the steps it offers.
    void setVisible(bool visible) { m_visible = visible; }
    bool Visible() const { return m_visible; }

    // Workbooks.Add: the new workbook becomes the active one.
    Workbook *AddWorkbook();
    Workbook *ActiveWorkbook() const;
    // Closes the active workbook unsaved; references to it become invalid.
    void CloseActiveWorkbook();

private:
    SpreadsheetApp() = default;
    std::vector<std::unique_ptr<Workbook>> m_books;
    bool m_visible = false;
};
