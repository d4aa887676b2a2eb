/*
 * Fills and reads the grid of cells a save encodes. Writes go through slot(), which checks the
 * position and adds rows as needed. A reading becomes a number that points into the sheet's unit
 * list, so cells and m_units belong together.
 */
#include "recording/core/sheetmodel.h"
#include "recording/core/recordformat.h"

LocalStamp localStamp(const QDateTime &t)
{
    // Milliseconds are dropped, not rounded: 14:07:09.987 becomes 14:07:09.
    const QDateTime local = t.toLocalTime();
    const QTime time = local.time();
    return {local.date(), QTime(time.hour(), time.minute(), time.second())};
}

Cell *SheetModel::slot(int row, int col)
{
    if (row < 1 || row > MaxRows || col < 1 || col > Columns)
        return nullptr;
    // Rows skipped over come into being with empty cells. Growing may move the rows, so a pointer
    // from an earlier call must not be used after this.
    if (row > rowCount())
        m_rows.resize(size_t(row));
    return &m_rows[size_t(row - 1)][size_t(col - 1)];
}

const Cell &SheetModel::at(int row, int col) const
{
    static const Cell empty;
    if (row < 1 || row > rowCount() || col < 1 || col > Columns)
        return empty;
    return m_rows[size_t(row - 1)][size_t(col - 1)];
}

bool SheetModel::set(int row, int col, double number)
{
    Cell *c = slot(row, col);
    if (c)
        *c = number;
    return c;
}

bool SheetModel::set(int row, int col, const QString &text)
{
    Cell *c = slot(row, col);
    if (c)
        *c = text;
    return c;
}

bool SheetModel::set(int row, int col, const LocalStamp &time)
{
    Cell *c = slot(row, col);
    if (c)
        *c = time;
    return c;
}

Cell readingCell(const Reading &reading, QStringList &units)
{
    const std::optional<Quantity> q = parseQuantity(reading.text, reading.decimalPoint);
    if (!q)
        return reading.text;
    // Units repeat on every row; the list keeps one copy of each.
    qsizetype unit = units.indexOf(q->unit);
    if (unit < 0) {
        // The index has to fit a quint8: the 256th unit gets 255, and a reading with yet another
        // unit stays text.
        if (units.size() > 255)
            return reading.text;
        unit = units.size();
        units.append(q->unit);
    }
    return QuantityCell{q->value, quint8(q->decimals), quint8(unit)};
}

bool SheetModel::set(int row, int col, const Reading &reading)
{
    Cell *c = slot(row, col);
    if (c)
        *c = readingCell(reading, m_units);
    return c;
}

bool SheetModel::setRow(int row, const Row &cells, const QStringList &units)
{
    if (!slot(row, 1))
        return false;
    m_rows[size_t(row - 1)] = cells;
    // Replaces the list for the whole sheet, so units must keep those of earlier rows at their old
    // places.
    m_units = units;
    return true;
}
