#pragma once

#include "logger/buscycle.h"
#include "recording/spreadsheet.h"

#include <QLocale>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <array>
#include <functional>
#include <memory>
#include <vector>

class JournalFile;

// One reading as a module's workbook keeps it until the save: the sheet's
// cells are made from it only then, on the saving thread, so that a bus of
// full workbooks costs a few bytes a reading.
struct CompactRow {
    LocalStamp time;
    std::array<uint16_t, 3> raw{};
};

// A workbook on its way to the disk.
struct PendingBook {
    int address = 0;
    QString folder;
    QString name; // file name without extension
    QLocale locale;
    std::vector<CompactRow> rows; // rows[i] has serial number i + 1
    std::unique_ptr<JournalFile> journal;
    QString path;  // the file written, once saved
    QString error; // why not, when the save failed
    PendingBook();
    ~PendingBook();
};

// The sheet that the window would have written for these readings.
std::unique_ptr<SpreadsheetApp> buildWorkbook(const PendingBook &book);

// Saves workbooks one after the other on a thread of its own, in the order
// they were handed in. The outcome of each comes back on the owner's thread.
// A save that fails keeps the workbook and its journal, and is tried again
// with the next save; a journal is only removed once its workbook is on the
// disk.
class BookSaver : public QObject
{
    Q_OBJECT
public:
    explicit BookSaver(QObject *parent = nullptr);
    ~BookSaver() override;

    void save(std::unique_ptr<PendingBook> book);
    // Tries the failed ones again.
    void retry();
    // Blocks until every save handed in so far is done and reported.
    void waitForAll();
    int inFlight() const { return m_inFlight; }
    // Workbooks whose save failed and that wait for another try.
    int failedCount() const { return int(m_failed.size()); }

signals:
    void saved(int address, const QString &path, int readings);
    void saveFailed(int address, const QString &name, const QString &error);

private:
    void start(std::unique_ptr<PendingBook> book);
    void deliver();

    QThreadPool m_pool;
    QMutex m_lock;
    std::vector<std::unique_ptr<PendingBook>> m_done;
    std::vector<std::unique_ptr<PendingBook>> m_failed;
    int m_inFlight = 0;
};

// The recording of one module: its open workbook, with every reading also
// in the workbook's journal, the rollover at the window's row, and the hand
// over to the saver.
class ModuleRecording
{
public:
    ModuleRecording(int address, QString folder, BookSaver &saver,
                    const QLocale &locale = QLocale());
    ~ModuleRecording();

    // Starts a workbook stamped `now`, with its journal. Recording goes on
    // in memory when the journal cannot be made; journalError() says why.
    void start(const QDateTime &now);

    struct Appended {
        int serial = 0;
        QString bookName;        // the workbook the reading went into
        bool rolledOver = false; // that workbook was full and went to the saver
    };
    // Writes the reading as the next row and into the journal.
    Appended append(const QDateTime &now, const ModuleReading &reading);

    // Hands the open workbook to the saver; none is open afterwards.
    void save();
    // A journal that has vanished (its folder removed, say) is written again
    // whole; returns true then.
    bool reviveJournal();
    // reviveJournal(), then the journal's lines are put on the disk here.
    bool syncJournal();

    bool isOpen() const { return m_book != nullptr; }
    int rows() const { return m_book ? int(m_book->rows.size()) : 0; }
    QString bookName() const { return m_book ? m_book->name : QString(); }
    QString journalPath() const;
    const QString &journalError() const { return m_journalError; }
    int address() const { return m_address; }

private:
    int m_address;
    QString m_folder;
    BookSaver &m_saver;
    QLocale m_locale;
    std::unique_ptr<PendingBook> m_book;
    QString m_lastName;
    QString m_journalError;
};
