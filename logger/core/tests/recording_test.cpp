// A module's recording without the bus: names, journal, rollover, and the
// sheet built for the save.
#include "logger/core/modulerecording.h"
#include "logger/core/recordingevents.h"
#include "protocol/core/modbus.h"
#include "recording/core/journal.h"
#include "recording/core/recordformat.h"
#include "recording/core/xlsxfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace
{
LoggedReading reading(const QDateTime &t, uint16_t v, uint16_t i, uint16_t p)
{
    LoggedReading r;
    r.time = t;
    r.raw = {v, i, p};
    r.texts = readingTexts(r.raw, QLocale::c());
    return r;
}

QString text(const Cell &c)
{
    if (const auto *q = std::get_if<QuantityCell>(&c))
        return QString::number(q->value, 'f', q->decimals);
    if (const auto *s = std::get_if<QString>(&c))
        return *s;
    if (const auto *d = std::get_if<double>(&c))
        return QString::number(*d);
    return {};
}
} // namespace

TEST(ModuleBookNames, JournalStampsOfModules)
{
    const struct {
        QString stamp;
        bool ok;
    } cases[] = {
        {"2024-03-05_14时07分09秒", true},
        {"2024-03-05_14时07分09秒_地址3", true},
        {"2024-03-05_14时07分09秒_地址247 (2)", true},
        {"2024-03-05_14时07分09秒_地址3 (1)", false},
        {"2024-03-05_14时07分09秒 (2)", false},
        {"2024-03-05_14时07分09秒_地址03", false},
        {"2024-03-05_14时07分09秒_地址0", false},
        {"2024-03-05_14时07分09秒_地址3/../x", false},
        {"../2024-03-05_14时07分09秒_地址3", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parseJournal(journalHeader(c.stamp)).ok, c.ok) << c.stamp.toStdString();
    EXPECT_EQ(moduleBookName("2024-03-05_14时07分09秒", 3), "2024-03-05_14时07分09秒_地址3");
}

TEST(ModuleRecording, JournalRolloverAndTheSavedSheet)
{
    QTemporaryDir dir;
    JournalWriter journals(BusJournalPolicy);
    SaveQueue saver;
    QStringList saved;
    QObject::connect(&saver, &SaveQueue::saved, [&](quint64, const SaveOutcome &o) {
        EXPECT_EQ(o.tag, 7);
        saved << QFileInfo(o.path).fileName();
    });
    ModuleRecording rec(7, dir.path(), journals, saver, QLocale::c());
    const QDateTime t(QDate(2024, 3, 5), QTime(14, 7, 9));

    // The first reading starts the workbook and its journal; where it goes
    // is known before it is written.
    const ModuleRecording::Place first = rec.next(t);
    EXPECT_EQ(first.serial, 1);
    EXPECT_EQ(first.rowsAfter, 1);
    auto a = rec.append(reading(t, 12345, 123, 1234));
    EXPECT_EQ(a.bookName, first.bookName);
    EXPECT_EQ(a.serial, 1);
    EXPECT_EQ(a.bookName, "2024-03-05_14时07分09秒_地址7");
    journals.waitIdle();
    QFile journal(rec.journalPath());
    ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
    const JournalContents j = parseJournal(journal.readAll());
    ASSERT_TRUE(j.ok) << j.error.toStdString();
    EXPECT_EQ(j.stamp, a.bookName);
    ASSERT_EQ(j.rows.size(), 1u);
    EXPECT_EQ(j.rows[0].texts, (std::array<QString, 3>{"12.345V", "0.123mA", "1.234W"}));

    // Filled to the window's last row: the reading in it rolls over.
    for (int n = 2; n < LastRow - 1; ++n)
        ASSERT_FALSE(rec.append(reading(t, 1, 2, 3)).rolledOver);
    const ModuleRecording::Place last = rec.next(t);
    EXPECT_EQ(last.serial, LastRow - 1);
    EXPECT_EQ(last.rowsAfter, 0); // it fills the workbook
    a = rec.append(reading(t, 65535, 0, 7));
    EXPECT_EQ(a.serial, LastRow - 1);
    EXPECT_TRUE(a.rolledOver);
    EXPECT_EQ(rec.rows(), 0);
    // Started in the same second, the next workbook gets a name of its own.
    EXPECT_EQ(rec.bookName(), "2024-03-05_14时07分09秒_地址7 (2)");
    saver.drain();
    EXPECT_EQ(saved, QStringList{"2024-03-05_14时07分09秒_地址7.xlsx"});
    // The saved workbook's journal is gone; the open one's is there.
    journals.waitIdle();
    const QStringList files =
        QDir(dir.path()).entryList(QDir::Hidden | QDir::Files).filter(".journal");
    EXPECT_EQ(files, QStringList{journalFileName(rec.bookName())});

    rec.append(reading(t.addSecs(1), 5000, 6000, 7000));
    rec.save();
    saver.drain();
    EXPECT_EQ(saved.last(), "2024-03-05_14时07分09秒_地址7 (2).xlsx");
}

TEST(ModuleRecording, SheetAsTheWindowWritesIt)
{
    CompactRows rows(QLocale(QLocale::German));
    rows.append({{QDate(2024, 3, 5), QTime(14, 7, 9)}, {12345, 7, 65535}});
    // The sheet the window writes from the texts its labels show.
    const QLocale german(QLocale::German);
    SheetModel window;
    writeHeaderRow(window);
    writeReadingRow(window, {1,
                             {QDate(2024, 3, 5), QTime(14, 7, 9)},
                             readingTexts(MeterReading{12345, 7, 65535}, german),
                             u','});
    ASSERT_EQ(rows.rowCount(), 2);
    EXPECT_EQ(rows.units(), window.units());
    EXPECT_EQ(rows.charts().size(), window.charts().size());
    for (int r = 1; r <= 2; ++r)
        for (int c = 1; c <= SheetColumns; ++c)
            EXPECT_EQ(text(rows.row(r)[size_t(c - 1)]), text(window.at(r, c))) << r << "," << c;
    const SheetRow row = rows.row(2);
    EXPECT_EQ(text(row[0]), "1");
    const auto *time = std::get_if<LocalStamp>(&row[1]);
    ASSERT_TRUE(time);
    EXPECT_EQ(time->time, QTime(14, 7, 9));
    // Numbers with the window's format; "12,345V" read with its decimal comma.
    EXPECT_EQ(text(row[2]), "12.345");
    EXPECT_EQ(text(row[3]), "0.007");
    EXPECT_EQ(text(row[4]), "65.535");
    EXPECT_EQ(rows.units(), (QStringList{"V", "mA", "W"}));
}
