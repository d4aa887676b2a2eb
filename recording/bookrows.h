#pragma once

#include "spreadsheet.h"

#include <QChar>
#include <QDateTime>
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

// The date and time of a reading as the sheet keeps it: local, whole seconds.
LocalStamp localStamp(const QDateTime &t);

// Row 1: "序号", "时间", "电压", "电流", "功率".
void writeHeaderRow(Worksheet &sheet);
void writeReadingRow(Worksheet &sheet, const ReadingRow &row);
