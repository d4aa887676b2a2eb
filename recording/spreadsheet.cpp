/*
 * Holds workbooks in memory and passes them to the .xlsx writer on SaveAs(). SpreadsheetApp owns
 * its workbooks and treats the last one added as active; each workbook holds a single worksheet.
 * The Cells() overloads write through slot(), which adds rows as needed, and saving changes none
 * of them.
 */
#include "spreadsheet.h"
#include "bookrows.h"
#include "recordformat.h"
#include "xlsxfile.h"

Cell *Worksheet::slot(int row, int col)
{
    if (row < 1 || row > MaxRows || col < 1 || col > Columns)
        return nullptr;
    if (row > rowCount())
        m_rows.resize(size_t(row));
    return &m_rows[size_t(row - 1)][size_t(col - 1)];
}

const Cell &Worksheet::at(int row, int col) const
{
    // Shared by all reads outside the filled rows, so the returned reference is valid even then.
    static const Cell empty;
    if (row < 1 || row > rowCount() || col < 1 || col > Columns)
        return empty;
    return m_rows[size_t(row - 1)][size_t(col - 1)];
}

bool Worksheet::Cells(int row, int col, double number)
{
    Cell *c = slot(row, col);
    if (c)
        *c = number;
    return c;
}

bool Worksheet::Cells(int row, int col, const QString &text)
{
    Cell *c = slot(row, col);
    if (c)
        *c = text;
    return c;
}

bool Worksheet::Cells(int row, int col, const QDateTime &time)
{
    return Cells(row, col, localStamp(time));
}

bool Worksheet::Cells(int row, int col, const LocalStamp &time)
{
    Cell *c = slot(row, col);
    if (c)
        *c = time;
    return c;
}

bool Worksheet::Cells(int row, int col, const Reading &reading)
{
    Cell *c = slot(row, col);
    if (!c)
        return false;
    const std::optional<Quantity> q = parseQuantity(reading.text, reading.decimalPoint);
    if (!q) {
        *c = reading.text;
        return true;
    }
    // Units repeat on every row; the list keeps one copy of each.
    qsizetype unit = m_units.indexOf(q->unit);
    if (unit < 0) {
        if (m_units.size() > 255) {
            *c = reading.text;
            return true;
        }
        unit = m_units.size();
        m_units.append(q->unit);
    }
    *c = QuantityCell{q->value, quint8(q->decimals), quint8(unit)};
    return true;
}

Worksheet *Workbook::worksheets(int index)
{
    return index == 1 ? &m_sheet : nullptr;
}

SaveResult Workbook::SaveAs(const QString &FileName) const
{
    return saveWorkbookFile(*this, FileName);
}

std::unique_ptr<SpreadsheetApp> SpreadsheetApp::create()
{
    return std::unique_ptr<SpreadsheetApp>(new SpreadsheetApp);
}

Workbook *SpreadsheetApp::AddWorkbook()
{
    // Each workbook has its own allocation, so pointers to earlier ones survive when the vector
    // grows.
    m_books.push_back(std::make_unique<Workbook>());
    return m_books.back().get();
}

Workbook *SpreadsheetApp::ActiveWorkbook() const
{
    return m_books.empty() ? nullptr : m_books.back().get();
}

void SpreadsheetApp::CloseActiveWorkbook()
{
    // The workbook added before this one, if there is one, becomes active again.
    if (!m_books.empty())
        m_books.pop_back();
}
