#pragma once

#include "recording/core/sheetmodel.h"

#include <QChar>
#include <QString>
#include <array>

// One reading as a workbook row holds it, and as its journal keeps it until
// the workbook is saved. Writing both through the same function is what makes
// a rebuilt workbook the same as the one that was lost.
struct ReadingRow {
    int serial = 0; // column 1; the reading goes into row serial + 1
    LocalStamp time;
    std::array<QString, 3> texts; // the value labels' texts
    QChar decimalPoint = u'.';    // the one the texts were formatted with
    friend bool operator==(const ReadingRow &, const ReadingRow &) = default;
};

// Row 1: "序号", "时间", "电压", "电流", "功率", and the charts of voltage,
// current and power over time that the workbook shows beside its rows.
void writeHeaderRow(SheetModel &sheet);
void writeReadingRow(SheetModel &sheet, const ReadingRow &row);
// The cells of that row, their units counted in units (which may grow).
SheetRow readingCells(const ReadingRow &row, QStringList &units);

// The header row and the charts alone, for rows kept elsewhere.
const SheetModel &headerSheet();
