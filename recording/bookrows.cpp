#include "recording/bookrows.h"

namespace
{
const std::array<QString, 5> Header = {QStringLiteral("序号"), QStringLiteral("时间"),
                                       QStringLiteral("电压"), QStringLiteral("电流"),
                                       QStringLiteral("功率")};
// The units the value labels show their readings in, column by column.
const std::array<QString, 3> Units = {QStringLiteral("V"), QStringLiteral("mA"),
                                      QStringLiteral("W")};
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
    for (size_t i = 0; i < Units.size(); ++i) {
        const int col = FirstReadingColumn + int(i);
        charts.push_back({TimeColumn, col,
                          QStringLiteral("%1 (%2)").arg(Header[size_t(col - 1)], Units[i]),
                          Units[i]});
    }
    sheet.setCharts(std::move(charts));
}

void writeReadingRow(SheetModel &sheet, const ReadingRow &row)
{
    const int n = row.serial + 1;
    sheet.set(n, 1, double(row.serial));
    sheet.set(n, TimeColumn, row.time);
    for (int i = 0; i < 3; ++i)
        sheet.set(n, FirstReadingColumn + i, Reading{row.texts[size_t(i)], row.decimalPoint});
}
