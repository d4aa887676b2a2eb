/*
 * Builds the text quorvel-log shows or prints: event lines, readings as CSV or JSON, the live
 * table and the energy summary. CSV values pass through thousandths() and csvField(), table cells
 * through pad() and ageText(), and timestamps through isoTimeWithOffset(), while jsonLine() leaves
 * its whole line to readingJson(). The functions keep no state and only return strings, so the
 * caller decides where they go.
 */
#include "logger/core/logformat.h"

#include <QStringList>
#include <iterator>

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

QString csvField(const QString &s)
{
    if (!s.contains(u',') && !s.contains(u'"') && !s.contains(u'\n'))
        return s;
    // A quote inside is doubled before the outer ones are added, so a,"b" becomes "a,""b""".
    QString q = s;
    q.replace(QStringLiteral("\""), QStringLiteral("\"\""));
    return u'"' + q + u'"';
}

QString pad(const QString &s, int width, bool right = false)
{
    return right ? s.rightJustified(width, u' ') : s.leftJustified(width, u' ');
}

QString ageText(qint64 ms)
{
    if (ms < 0)
        return QStringLiteral("-");
    // One decimal below ten seconds, 9400 giving "9.4 s"; then whole seconds, cut and not rounded,
    // so 3599999 gives "3599 s"; from 3600000 on hours, "1.0 h".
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
    // The fields must stay in the order csvHeader() names them.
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
    // Wide enough for 247, "65.535mA", "3599 s" and a day of polls; together
    // 69 characters, so that "  no answer" still fits on 80.
    struct Column {
        const char *title;
        int width;
    };
    static constexpr Column Columns[] = {{"addr", 4}, {"V", 8},      {"mA", 8},
                                         {"W", 8},    {"age", 7},    {"good", 9},
                                         {"bad", 6},  {"missed", 6}, {"rows", 5}};
    // pad() widens a cell but does not cut it, so a value longer than its column pushes the rest
    // of its row to the right.
    const auto row = [](const std::array<QString, std::size(Columns)> &cells) {
        QString line;
        for (size_t i = 0; i < cells.size(); ++i)
            line += (i ? QStringLiteral(" ") : QString()) + pad(cells[i], Columns[i].width, true);
        return line;
    };
    QStringList lines;
    std::array<QString, std::size(Columns)> titles;
    for (size_t i = 0; i < titles.size(); ++i)
        titles[i] = QLatin1String(Columns[i].title);
    lines << row(titles);
    for (const ModuleStatus &m : modules) {
        const auto text = [](const QString &t) { return t.isEmpty() ? QStringLiteral("-") : t; };
        QString line =
            row({QString::number(m.address), text(m.texts[0]), text(m.texts[1]), text(m.texts[2]),
                 ageText(m.ageMs), QString::number(m.good), QString::number(m.bad),
                 QString::number(m.missed), QString::number(m.rows)});
        // A module with all three counters at 0 has not been polled to an end yet, so it is not
        // reported as silent.
        const QString status = m.answering || (m.good == 0 && m.bad == 0 && m.missed == 0)
                                   ? QString()
                               : m.backedOff ? QStringLiteral("no answer, backed off")
                                             : QStringLiteral("no answer");
        if (status.isEmpty()) {
            // A row of 69 characters with "no answer, backed off" needs 69 + 2 + 21 = 92, so at
            // width 80 that status moves to its own line.
            lines << line;
        } else if (line.size() + 2 + status.size() <= width) {
            lines << line + QStringLiteral("  ") + status;
        } else {
            // Said in full under its row rather than cut off at the edge.
            lines << line << QString(Columns[0].width + 1, u' ') + status;
        }
    }
    lines << QString();
    QString cycle = bus.lastCycleMs < 0
                        ? QStringLiteral("cycle -")
                        : QStringLiteral("cycle %1 ms").arg(bus.lastCycleMs, 0, 'f', 1);
    cycle += QStringLiteral(" of %1 ms").arg(bus.intervalMs);
    if (bus.missed > 0)
        cycle += QStringLiteral(", %1 missed").arg(bus.missed);
    // One arg() call with three strings fills the places in a single pass, so a percent sign in
    // the port name is not taken for a place.
    lines << QStringLiteral("port %1 %2, %3")
                 .arg(bus.port, bus.portOpen ? QStringLiteral("open") : QStringLiteral("closed"),
                      cycle);
    lines << QStringLiteral("recording into ") + bus.folder;
    for (const QString &e : bus.recentEvents)
        lines << e;
    // Port, folder and event texts have no length limit of their own, so the cut comes last, when
    // every line is there.
    for (QString &l : lines)
        if (l.size() > width)
            l.truncate(width);
    return lines.join(u'\n') + u'\n';
}

QString energySummary(const ModuleEnergy &e)
{
    // Starts with a semicolon because it continues a line the caller has begun. The sixth decimal
    // of a Wh stands for 0.0036 J.
    QString text = QStringLiteral("; this run %1 Wh, %2 Ah")
                       .arg(e.run.wattHours(), 0, 'f', 6)
                       .arg(e.run.ampereHours(), 0, 'f', 6);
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
