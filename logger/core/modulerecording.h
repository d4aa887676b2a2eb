#pragma once

#include "logger/core/buscycle.h"
#include "logger/core/energy.h"
#include "recording/core/bookrows.h"
#include "recording/core/sheetmodel.h"

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <array>
#include <memory>
#include <vector>

class JournalWriter;
class SaveQueue;

// One reading as a module's workbook keeps it until the save: a few bytes a
// reading, so that a bus of full workbooks stays small.
struct CompactRow {
    LocalStamp time;
    std::array<uint16_t, 3> raw{};
};

// A module's workbook as rows for the encoder: the cells of a row are made
// from its reading only when the save asks for them, the way the window
// writes its sheet.
class CompactRows : public RowSource
{
public:
    explicit CompactRows(const QLocale &locale);
    void append(const CompactRow &row) { m_rows.push_back(row); }
    int readings() const { return int(m_rows.size()); }
    // The decimal point of the texts, for the journal.
    QChar point() const { return m_point; }
    // The reading with serial number `serial` as its journal line and its
    // row hold it.
    ReadingRow readingRow(int serial) const;

    int rowCount() const override { return readings() + 1; }
    SheetRow row(int r) const override;
    QStringList units() const override;
    std::vector<ColumnChart> charts() const override;
    QStringList chartNotes() const override { return m_notes; }
    void setChartNotes(QStringList notes) { m_notes = std::move(notes); }

private:
    QLocale m_locale;
    QStringList m_notes;
    QChar m_point;
    std::vector<CompactRow> m_rows; // m_rows[i] has serial number i + 1
};

// The recording of one module: its open workbook, with every reading also
// in the workbook's journal, and the rollover at the window's row. Journals
// and saves are the recording back end's (JournalWriter, SaveQueue), shared
// by every module of the bus.
class ModuleRecording
{
public:
    ModuleRecording(int address, QString folder, JournalWriter &journals, SaveQueue &saves,
                    const QLocale &locale = QLocale());
    ~ModuleRecording();
    ModuleRecording(const ModuleRecording &) = delete;
    ModuleRecording &operator=(const ModuleRecording &) = delete;

    // Starts a workbook stamped `now`, with its journal.
    void start(const QDateTime &now);

    // Where the next reading goes: the open workbook (one stamped `now` is
    // started when none is), its serial number in it, and the readings the
    // workbook holds once it is in (0 when it fills the workbook, which then
    // goes to the saver and the next one starts).
    struct Place {
        int serial = 0;
        QString bookName;
        int rowsAfter = 0;
    };
    Place next(const QDateTime &now);

    struct Appended {
        int serial = 0;
        QString bookName;        // the workbook the reading went into
        bool rolledOver = false; // that workbook was full and went to the saver
    };
    // What a reading added to the module's energy, and the run's sums with it.
    struct Energy {
        EnergySums step;
        EnergySums run;
    };
    // Writes the reading as the next row and its texts into the journal. A
    // time with a fixed offset (as localNow() gives) is taken as the local
    // time it reads; any other is converted to this machine's.
    // With its energy, the workbook's chart sheet tells what its readings
    // add up to.
    Appended append(const LoggedReading &reading, const Energy *energy = nullptr);

    // Hands the open workbook to the save queue; none is open afterwards.
    void save();

    bool isOpen() const { return m_rows != nullptr; }
    int rows() const { return m_rows ? m_rows->readings() : 0; }
    const QString &bookName() const { return m_name; }
    // The open workbook's journal: its handle with the writer, and its file
    // (which waits for the writer).
    int journal() const { return m_journal; }
    QString journalPath() const;
    int address() const { return m_address; }

private:
    int m_address;
    QString m_folder;
    JournalWriter &m_journals;
    SaveQueue &m_saves;
    QLocale m_locale;
    std::shared_ptr<CompactRows> m_rows;
    QString m_name;
    QString m_lastName;
    int m_journal = 0;
    bool m_haveEnergy = false;
    EnergySums m_bookEnergy; // over this workbook's own readings
    EnergySums m_runEnergy;  // the run's at its last reading
};
