#include "bookrows.h"

namespace
{
const std::array<QString, 5> Header = {QStringLiteral("序号"), QStringLiteral("时间"),
                                       QStringLiteral("电压"), QStringLiteral("电流"),
                                       QStringLiteral("功率")};
} // namespace

LocalStamp localStamp(const QDateTime &t)
{
    const QDateTime local = t.toLocalTime();
    const QTime time = local.time();
    return {local.date(), QTime(time.hour(), time.minute(), time.second())};
}

void writeHeaderRow(Worksheet &sheet)
{
    for (int col = 1; col <= int(Header.size()); ++col)
        sheet.Cells(1, col, Header[size_t(col - 1)]);
}

void writeReadingRow(Worksheet &sheet, const ReadingRow &row)
{
    const int n = row.serial + 1;
    sheet.Cells(n, 1, double(row.serial));
    sheet.Cells(n, 2, row.time);
    for (int i = 0; i < 3; ++i)
        sheet.Cells(n, 3 + i, Reading{row.texts[size_t(i)], row.decimalPoint});
}
