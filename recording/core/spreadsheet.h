#pragma once

#include "recording/core/sheetmodel.h"
#include "recording/core/xlsxfile.h"

#include <QDateTime>
#include <QString>
#include <memory>
#include <vector>

// The spreadsheet component the recorder drives: an application that holds a
// workbook, whose first worksheet takes the cells, and that saves it as .xlsx.

class Worksheet : public SheetModel
{
public:
    // Rows and columns count from 1. False when the cell lies outside the
    // sheet; nothing is written then.
    bool Cells(int row, int col, double number) { return set(row, col, number); }
    bool Cells(int row, int col, const QString &text) { return set(row, col, text); }
    bool Cells(int row, int col, const QDateTime &time) { return set(row, col, localStamp(time)); }
    bool Cells(int row, int col, const LocalStamp &time) { return set(row, col, time); }
    bool Cells(int row, int col, const Reading &reading) { return set(row, col, reading); }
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
