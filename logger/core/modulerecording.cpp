#include "logger/core/modulerecording.h"

#include "protocol/core/modbus.h"
#include "recording/core/bookrows.h"
#include "recording/core/journal.h"
#include "recording/core/journalwriter.h"
#include "recording/core/recordformat.h"
#include "recording/core/savequeue.h"

namespace
{
QChar pointOf(const QLocale &locale)
{
    const QString point = locale.decimalPoint();
    return point.size() == 1 ? point[0] : QChar(u'.');
}
} // namespace

CompactRows::CompactRows(const QLocale &locale) : m_locale(locale), m_point(pointOf(locale))
{
    m_rows.reserve(1024);
}

ReadingRow CompactRows::readingRow(int serial) const
{
    const CompactRow &r = m_rows[size_t(serial - 1)];
    return {serial, r.time, readingTexts(r.raw, m_locale), m_point};
}

SheetRow CompactRows::row(int r) const
{
    if (r == 1)
        return headerSheet().row(1);
    QStringList units = readingUnits();
    return readingCells(readingRow(r - 1), units);
}

QStringList CompactRows::units() const
{
    return readingUnits();
}

std::vector<ColumnChart> CompactRows::charts() const
{
    return headerSheet().charts();
}

ModuleRecording::ModuleRecording(int address, QString folder, JournalWriter &journals,
                                 SaveQueue &saves, const QLocale &locale)
    : m_address(address), m_folder(std::move(folder)), m_journals(journals), m_saves(saves),
      m_locale(locale)
{
}

ModuleRecording::~ModuleRecording()
{
    save();
}

void ModuleRecording::start(const QDateTime &now)
{
    if (m_rows)
        save();
    m_rows = std::make_shared<CompactRows>(m_locale);
    // A name of its own from the start, so that what is printed for each
    // reading names the file it ends up in.
    m_name = freeBookName(m_folder, moduleBookName(bookStamp(now), m_address), m_lastName);
    m_lastName = m_name;
    m_journal = m_journals.open({m_folder, false}, m_name);
}

ModuleRecording::Place ModuleRecording::next(const QDateTime &now)
{
    if (!m_rows)
        start(now);
    Place out;
    out.serial = m_rows->readings() + 1;
    out.bookName = m_name;
    out.rowsAfter = out.serial + 1 == LastRow ? 0 : out.serial;
    return out;
}

ModuleRecording::Appended ModuleRecording::append(const LoggedReading &reading,
                                                  const Energy *energy)
{
    const QDateTime &now = reading.time;
    if (!m_rows)
        start(now);
    Appended out;
    // A reading's time has the offset its local time had (localNow(); Qt
    // keeps an offset of 0 as UTC): it is the local time already, with no
    // look at the zone for each row.
    const bool fixed = now.timeSpec() == Qt::OffsetFromUTC || now.timeSpec() == Qt::UTC;
    const QTime wall = now.time();
    const LocalStamp stamp =
        fixed ? LocalStamp{now.date(), QTime(wall.hour(), wall.minute(), wall.second())}
              : localStamp(now);
    m_rows->append({stamp, reading.raw});
    out.serial = m_rows->readings();
    if (energy) {
        // The interval before a workbook's first reading belongs to the
        // workbook before.
        if (out.serial > 1)
            m_bookEnergy += energy->step;
        m_runEnergy = energy->run;
        m_haveEnergy = true;
    }
    out.bookName = m_name;
    // The texts the reading was judged with; the saved sheet makes its own
    // from the registers only when it is written.
    m_journals.append(m_journal,
                      reading.texts[0].isEmpty()
                          ? m_rows->readingRow(out.serial)
                          : ReadingRow{out.serial, stamp, reading.texts, m_rows->point()});
    if (out.serial + 1 == LastRow) {
        out.rolledOver = true;
        save();
        start(now);
    }
    return out;
}

void ModuleRecording::save()
{
    if (!m_rows)
        return;
    if (m_haveEnergy)
        m_rows->setChartNotes({QStringLiteral("Module %1").arg(m_address),
                               QStringLiteral("This workbook: %1 Wh, %2 Ah")
                                   .arg(m_bookEnergy.wattHours(), 0, 'f', 6)
                                   .arg(m_bookEnergy.ampereHours(), 0, 'f', 6),
                               QStringLiteral("This run up to its last reading: %1 Wh, %2 Ah")
                                   .arg(m_runEnergy.wattHours(), 0, 'f', 6)
                                   .arg(m_runEnergy.ampereHours(), 0, 'f', 6)});
    m_bookEnergy = {};
    m_haveEnergy = false;
    SaveRequest request;
    request.rows = std::move(m_rows);
    request.bookName = m_name;
    request.place = {m_folder, false};
    request.journal = m_journals.finish(m_journal);
    request.tag = m_address;
    m_saves.save(std::move(request));
    m_rows.reset();
    m_journal = 0;
}

QString ModuleRecording::journalPath() const
{
    return m_journal ? m_journals.path(m_journal) : QString();
}
