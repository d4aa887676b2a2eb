/*
 * Hands out and closes workbooks kept as a stack that owns them: the one added last is the active
 * one, and closing it makes the one added before it active again, if any.
 */
#include "recording/core/spreadsheet.h"

Worksheet *Workbook::worksheets(int index)
{
    return index == 1 ? &m_sheet : nullptr;
}

SaveResult Workbook::SaveAs(const QString &FileName) const
{
    return saveWorkbookFile(m_sheet, FileName);
}

std::unique_ptr<SpreadsheetApp> SpreadsheetApp::create()
{
    return std::unique_ptr<SpreadsheetApp>(new SpreadsheetApp);
}

Workbook *SpreadsheetApp::AddWorkbook()
{
    m_books.push_back(std::make_unique<Workbook>());
    return m_books.back().get();
}

Workbook *SpreadsheetApp::ActiveWorkbook() const
{
    return m_books.empty() ? nullptr : m_books.back().get();
}

void SpreadsheetApp::CloseActiveWorkbook()
{
    if (!m_books.empty())
        m_books.pop_back();
}
