/*
 * Lays readings out as sheet rows: a heading row with its charts, then a row for each reading
 * under it. The cells of a reading come from one function, whether they go into a sheet here or
 * are wanted on their own. The list of units is passed through that function, may grow there, and
 * goes into the sheet together with the row.
 */
#include "recording/core/bookrows.h"
#include "protocol/core/modbus.h"

namespace
{
const std::array<QString, 5> Header = {QStringLiteral("序号"), QStringLiteral("时间"),
                                       QStringLiteral("电压"), QStringLiteral("电流"),
                                       QStringLiteral("功率")};
// Columns count from 1, as in the sheet, so an index into Header or SheetRow is one less.
constexpr int TimeColumn = 2;
constexpr int FirstReadingColumn = 3;
} // namespace

void writeHeaderRow(SheetModel &sheet)
{
    for (int col = 1; col <= int(Header.size()); ++col)
        sheet.set(1, col, Header[size_t(col - 1)]);
    // One chart each: the three differ by orders of magnitude, so a shared
    // axis would flatten two of them.
    std::vector<ColumnChart> charts;
    const QStringList &units = readingUnits();
    for (qsizetype i = 0; i < units.size(); ++i) {
        // With i = 0 this is column 3, titled from Header[2]. Header ends at column 5, so there is
        // room for three units.
        const int col = FirstReadingColumn + int(i);
        charts.push_back({TimeColumn, col,
                          QStringLiteral("%1 (%2)").arg(Header[size_t(col - 1)], units[i]),
                          units[i]});
    }
    sheet.setCharts(std::move(charts));
}

SheetRow readingCells(const ReadingRow &row, QStringList &units)
{
    SheetRow cells;
    cells[0] = double(row.serial);
    cells[TimeColumn - 1] = row.time;
    for (size_t i = 0; i < 3; ++i)
        cells[size_t(FirstReadingColumn - 1) + i] =
            readingCell(Reading{row.texts[i], row.decimalPoint}, units);
    return cells;
}

void writeReadingRow(SheetModel &sheet, const ReadingRow &row)
{
    QStringList units = sheet.units();
    const SheetRow cells = readingCells(row, units);
    // Row 1 holds the headings, so serial 1 goes into row 2.
    sheet.setRow(row.serial + 1, cells, units);
}

const SheetModel &headerSheet()
{
    static const SheetModel sheet = [] {
        SheetModel s;
        writeHeaderRow(s);
        return s;
    }();
    return sheet;
}
