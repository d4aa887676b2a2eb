/*
 * Fills a worksheet with made-up readings that depend only on their index, so each run gets the
 * same cells; the texts and times are computed first, then written row by row below the header.
 */
#include "bench/fullbook.h"
#include "recording/core/bookrows.h"

QDateTime firstReadingTime()
{
    return QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9));
}

std::array<QString, 3> readingTexts(int i)
{
    // Thousandths, as the value labels show them: "12.345V", "0.123mA", "1.234W".
    const auto text = [](int thousandths, const char *unit) {
        return QStringLiteral("%1.%2%3")
            .arg(thousandths / 1000)
            .arg(thousandths % 1000, 3, 10, QChar(u'0'))
            .arg(QLatin1String(unit));
    };
    // The different periods keep the columns out of step: reading 100 repeats the first voltage
    // and power, but shows 0.125mA instead of 0.123mA.
    return {text(12345 + i % 100, "V"), text(123 + i % 7, "mA"), text(1234 + i % 50, "W")};
}

void writeReading(Worksheet &sheet, int serial, const QDateTime &time,
                  const std::array<QString, 3> &texts)
{
    // Serials start at 1 and the header has row 1.
    const int row = serial + 1;
    sheet.Cells(row, 1, double(serial));
    sheet.Cells(row, 2, time);
    for (int i = 0; i < 3; ++i)
        sheet.Cells(row, 3 + i, Reading{texts[size_t(i)]});
}

void fillBook(Worksheet &sheet, int readings)
{
    writeHeaderRow(sheet);
    const QDateTime t0 = firstReadingTime();
    for (int i = 0; i < readings; ++i)
        writeReading(sheet, i + 1, t0.addSecs(i), readingTexts(i));
}
