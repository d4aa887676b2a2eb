/*
 * Stores a recording's cells in rows that grow on demand. The set() overloads all get their cell
 * from slot(), which checks the range and adds rows, while at() reads without growing anything. A
 * reading is split into number, decimals and an index into the shared unit list.
 */
#include "recording/sheetmodel.h"
#include "recording/recordformat.h"

LocalStamp localStamp(const QDateTime &t)
{
    const QDateTime local = t.toLocalTime();
    const QTime time = local.time();
    return {local.date(), QTime(time.hour(), time.minute(), time.second())};
}

Cell *SheetModel::slot(int row, int col)
{
    if (row < 1 || row > MaxRows || col < 1 || col > Columns)
        return nullptr;
    // Writing row 5 of an empty sheet adds rows 1 to 5, the others blank. Growth may move the
    // rows, so the returned pointer must not be kept.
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

bool SheetModel::set(int row, int col, const Reading &reading)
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
        // The index is stored in a quint8, so 256 units fit, 0 to 255; a reading with a further
        // new unit stays text.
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
