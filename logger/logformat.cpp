/*
 * Turns readings, module states, bus status and energy totals into text for the logger. Each
 * function takes what it needs as arguments and returns a string; nothing is written and no state
 * is kept between calls. A reading becomes one CSV or JSON line, while renderTable() lays out the
 * whole live table anew from the states given to it. Times all go through isoTimeWithOffset(), so
 * event lines, CSV and summary show them alike.
 */
#include "logger/logformat.h"

#include <QStringList>

QString isoTimeWithOffset(const QDateTime &t)
{
    // The readings' writer, on the time as this machine's clock reads it.
    return readingTime(t.toLocalTime());
}

QString eventLine(const QDateTime &t, const QString &text)
{
    return isoTimeWithOffset(t) + u' ' + text;
}

namespace
{
QString thousandths(uint16_t v)
{
    return QString::fromLatin1(thousandthsJson(v));
}

// Quotes a field only when it holds a comma, a quote or a newline, and doubles the quotes inside:
// a,"b" becomes "a,""b""".
QString csvField(const QString &s)
{
    if (!s.contains(u',') && !s.contains(u'"') && !s.contains(u'\n'))
        return s;
    QString q = s;
    q.replace(QStringLiteral("\""), QStringLiteral("\"\""));
    return u'"' + q + u'"';
}

// The width is a minimum: a longer text is kept whole and pushes the columns after it to the
// right.
QString pad(const QString &s, int width, bool right = false)
{
    return right ? s.rightJustified(width, u' ') : s.leftJustified(width, u' ');
}

// A negative age means there is none to show. 3200 gives "3.2 s", 75900 gives "75 s" because the
// integer division drops the rest, and 5400000 gives "1.5 h".
QString ageText(qint64 ms)
{
    if (ms < 0)
        return QStringLiteral("-");
    if (ms < 10000)
        return QStringLiteral("%1 s").arg(double(ms) / 1000, 0, 'f', 1);
    if (ms < qint64(3600) * 1000)
        return QStringLiteral("%1 s").arg(ms / 1000);
    return QStringLiteral("%1 h").arg(double(ms) / 3600000, 0, 'f', 1);
}
} // namespace

QString csvHeader()
{
    return QStringLiteral("time,address,voltage_V,current_mA,power_W,serial,workbook");
}

QString csvLine(const LoggedReading &r)
{
    // The fields must stay in csvHeader()'s order.
    return QStringList{isoTimeWithOffset(r.time), QString::number(r.address),
                       thousandths(r.raw[0]),     thousandths(r.raw[1]),
                       thousandths(r.raw[2]),     QString::number(r.serial),
                       csvField(r.workbook)}
        .join(u',');
}

QString jsonLine(const LoggedReading &r)
{
    return QString::fromUtf8(readingJson(r));
}

QString renderTable(const std::vector<ModuleStatus> &modules, const BusStatus &bus, int width)
{
    QStringList lines;
    // These widths (5, three times 10, 8, 9, 7, 6) are repeated in the row loop below; change both
    // together.
    lines << pad(QStringLiteral("addr"), 5, true) + u' ' + pad(QStringLiteral("V"), 10, true) +
                 u' ' + pad(QStringLiteral("mA"), 10, true) + u' ' +
                 pad(QStringLiteral("W"), 10, true) + u' ' + pad(QStringLiteral("age"), 8, true) +
                 u' ' + pad(QStringLiteral("good"), 9, true) + u' ' +
                 pad(QStringLiteral("bad"), 7, true) + u' ' + pad(QStringLiteral("rows"), 6, true);
    for (const ModuleStatus &m : modules) {
        QString line = pad(QString::number(m.address), 5, true);
        for (const QString &t : m.texts)
            line += u' ' + pad(t.isEmpty() ? QStringLiteral("-") : t, 10, true);
        line += u' ' + pad(ageText(m.ageMs), 8, true) + u' ' +
                pad(QString::number(m.good), 9, true) + u' ' +
                pad(QString::number(m.bad), 7, true) + u' ' + pad(QString::number(m.rows), 6, true);
        // A module with neither a good nor a bad poll has not been tried yet, so it gets no
        // remark.
        if (!m.answering && (m.good > 0 || m.bad > 0))
            line += m.backedOff ? QStringLiteral("  no answer, backed off")
                                : QStringLiteral("  no answer");
        lines << line;
    }
    lines << QString();
    // A negative lastCycleMs stands for no finished cycle.
    QString cycle = bus.lastCycleMs < 0
                        ? QStringLiteral("cycle -")
                        : QStringLiteral("cycle %1 ms").arg(bus.lastCycleMs, 0, 'f', 1);
    cycle += QStringLiteral(" of %1 ms").arg(bus.intervalMs);
    if (bus.missed > 0)
        cycle += QStringLiteral(", %1 missed").arg(bus.missed);
    lines << QStringLiteral("port %1 %2, %3")
                 .arg(bus.port, bus.portOpen ? QStringLiteral("open") : QStringLiteral("closed"),
                      cycle);
    lines << QStringLiteral("recording into ") + bus.folder;
    for (const QString &e : bus.recentEvents)
        lines << e;
    // Cut rather than wrapped, so that each entry stays one line of the table.
    for (QString &l : lines)
        if (l.size() > width)
            l.truncate(width);
    return lines.join(u'\n') + u'\n';
}

QString energySummary(const ModuleEnergy &e)
{
    QString text = QStringLiteral("; this run %1 Wh, %2 Ah")
                       .arg(e.run.wattHours(), 0, 'f', 6)
                       .arg(e.run.ampereHours(), 0, 'f', 6);
    // Left out without gaps; one gap reads "(1 gap not counted)", two read "(2 gaps not counted)".
    if (e.gaps > 0)
        text += QStringLiteral(" (%1 %2 not counted)")
                    .arg(e.gaps)
                    .arg(e.gaps == 1 ? QStringLiteral("gap") : QStringLiteral("gaps"));
    text += QStringLiteral("; lifetime %1 Wh, %2 Ah since %3")
                .arg(e.lifetime.wattHours(), 0, 'f', 6)
                .arg(e.lifetime.ampereHours(), 0, 'f', 6)
                .arg(isoTimeWithOffset(e.since));
    if (!e.restarted.isEmpty())
        text += QStringLiteral(" (started again from 0: %1)").arg(e.restarted);
    return text;
}
