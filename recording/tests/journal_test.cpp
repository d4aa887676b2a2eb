// The journal of an open workbook: its format, its file, the recorder writing
// it, and the recovery that rebuilds workbooks from it, with the workbooks
// read back by openpyxl.
#include "recording/core/diskfiles.h"
#include "recording/core/journal.h"
#include "recording/core/journalfile.h"
#include "recording/core/partfile.h"
#include "recording/core/recordformat.h"
#include "recording/core/recordmessages.h"
#include "recording/core/recovery.h"
#include "recording/core/xlsxfile.h"
#include "recording/recorder.h"
#include "recording/tests/recorderbench.h"
#include "testing/filelimit.h"
#include "testing/folderevents.h"
#include "testing/readback.h"
#include "testing/scratch.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <climits>
#include <cstdio>
#include <sys/stat.h>

namespace
{
// T0 as it appears in file names, 14:07:09. The tests derive the names of the workbook, the
// journal and the part files from this one stamp.
const QString Stamp = QStringLiteral("2024-03-05_14时07分09秒");

// A reading taken serial seconds after T0, so the time follows from the serial: row(2) is stamped
// 14:07:11. Comparing whole rows therefore also checks that the times survived.
ReadingRow row(int serial, std::array<QString, 3> texts = {"12.345V", "0.123mA", "1.234W"},
               QChar point = u'.')
{
    return {serial, localStamp(T0.addSecs(serial)), std::move(texts), point};
}

// The bytes of a journal whose recording ended without a save: a header and its rows, with no
// commit or done line after them. Tests that need those marks append them.
QByteArray journalOf(const QString &stamp, const std::vector<ReadingRow> &rows)
{
    QByteArray bytes = journalHeader(stamp);
    for (const ReadingRow &r : rows)
        bytes += journalLine(r);
    return bytes;
}

// A file that cannot be opened gives "<missing>" and not an empty array, so a comparison tells a
// lost file from an empty one.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Hidden entries are asked for because journals and part files begin with a dot. FIFOs are not
// listed, since QDir returns those only with QDir::System.
QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

// The serials alone show which lines a damaged journal gave back, and in which order.
QList<int> serials(const std::vector<ReadingRow> &rows)
{
    QList<int> out;
    for (const ReadingRow &r : rows)
        out << r.serial;
    return out;
}

// Every cell as the reader saw it: kind, value and number format.
QStringList cells(const ReadBook &book)
{
    QStringList out;
    // The sheet row goes in first and the three strings in one call, so a cell text that happens
    // to hold something like %4 is not taken for a placeholder.
    for (auto it = book.rows.begin(); it != book.rows.end(); ++it)
        for (const ReadCell &c : it.value())
            out << QStringLiteral("%1:%2|%3|%4")
                       .arg(it.key())
                       .arg(c.type, c.value.toVariant().toString(), c.format);
    return out;
}

// The line as it was put together through QString before it was written
// into one buffer: the bytes must not differ.
QByteArray escapedByText(const QString &s)
{
    QString out;
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        // True only on the high half of a complete pair. A low half reached by the loop is
        // therefore always a lone one, because the branch for plain characters steps over the low
        // half of a pair.
        const bool pair =
            QChar::isHighSurrogate(c) && i + 1 < s.size() && s[i + 1].isLowSurrogate();
        if (c == u'\\') {
            out += QStringLiteral("\\\\");
        } else if (c < 0x20 || c == 0x7F || (QChar::isSurrogate(c) && !pair)) {
            out += QStringLiteral("\\u") + QString::number(c, 16).rightJustified(4, u'0').toUpper();
        } else {
            out += QChar(c);
            // Takes the low half along and moves past it. Without the increment the next round
            // would see it as a lone surrogate and escape it.
            if (pair)
                out += s[++i];
        }
    }
    return out.toUtf8();
}

// The expected line, built independently of journalLine(): serial, time, decimal point and three
// texts, separated by tabs, then the check. Reading 3 gives 56 bytes including the newline. It
// shares crc32() with the code under test, so crcIsTheUsualOne() has to vouch for that function.
QByteArray lineByText(const ReadingRow &row)
{
    char time[64];
    // Invalid values are printed as they come: QDate() has 0 for year, month and day and QTime()
    // has -1 for its parts, giving 0000-00-00T-1:-1:-1. The widths are minimums, so the year 10000
    // takes five digits.
    const int n =
        std::snprintf(time, sizeof time, "%04d-%02d-%02dT%02d:%02d:%02d", row.time.date.year(),
                      row.time.date.month(), row.time.date.day(), row.time.time.hour(),
                      row.time.time.minute(), row.time.time.second());
    // snprintf returns the length it wanted to write, or a negative number on failure; the bound
    // keeps the count inside the buffer. The decimal point is escaped like a text because it can
    // be a backslash.
    QByteArray p = QByteArray::number(row.serial) + '\t' + QByteArray(time, qBound(0, n, 63)) +
                   '\t' + escapedByText(QString(row.decimalPoint));
    for (const QString &t : row.texts)
        p += '\t' + escapedByText(t);
    // The check covers everything before the last tab, not that tab or the newline. It is padded
    // to eight digits, so a small value does not shorten the line.
    return p + '\t' + QByteArray::number(crc32(p), 16).rightJustified(8, '0').toUpper() + '\n';
}

} // namespace

// Tests the journal from the inside out: first the bytes of a line and the parser, then the file
// with its lock, then recovery over whole folders, and last the recorder that ties them together.
// Later tests build their input with journalHeader() and journalLine(), so when a format test
// fails, look there first.
class JournalTest : public QObject
{
    Q_OBJECT

    // The documents folder is one of the places recovery looks.
    std::unique_ptr<ScratchHome> dir;
    QString path(const QString &name) const { return dir->filePath(name); }

private slots:
    // Runs before every test function and every data row, so no journal or workbook of one case is
    // seen by the recovery of the next. If it fails, QtTest does not run the case.
    void init()
    {
        dir = std::make_unique<ScratchHome>();
        QVERIFY(dir->isValid());
    }

    // 0xCBF43926 is the published check value of the common CRC-32 for these nine digits. Expected
    // lines elsewhere are computed with crc32() itself, so a changed polynomial or start value
    // would show up only here, while old journals would no longer be readable.
    void crcIsTheUsualOne()
    {
        QCOMPARE(crc32("123456789"), 0xCBF43926u);
        QCOMPARE(crc32(""), 0u);
    }

    void lineBytesAsBefore_data()
    {
        QTest::addColumn<int>("serial");
        QTest::addColumn<QDate>("date");
        QTest::addColumn<QTime>("time");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QString>("point");
        const QDate d(2024, 3, 5);
        const QTime t(14, 7, 9);
        const QStringList shown{"12.345V", "0.123mA", "1.234W"};
        QTest::newRow("a reading") << 1 << d << t << shown << ".";
        // The header takes sheet row 1, so serial n sits in row n + 1 and LastRow - 1 is the
        // largest serial that has a row.
        QTest::newRow("the last row") << LastRow - 1 << d << t << shown << ".";
        QTest::newRow("serial 0") << 0 << d << t << shown << ".";
        QTest::newRow("negative serial") << -7 << d << t << shown << ".";
        QTest::newRow("largest serial") << INT_MAX << d << t << shown << ".";
        // INT_MIN has no positive counterpart in an int: code that negates the number before
        // writing its digits would overflow here.
        QTest::newRow("smallest serial") << INT_MIN << d << t << shown << ".";
        QTest::newRow("full registers")
            << 9 << d << t << QStringList{"65.535V", "65.535mA", "65.535W"} << ".";
        // Qt has no year 0, so this date is invalid and its parts read as 0: the line says
        // 0000-00-00T00:00:00.
        QTest::newRow("midnight, year 0") << 2 << QDate(0, 1, 1) << QTime(0, 0, 0) << shown << ".";
        // The 999 ms are left out, not rounded up; rounding would carry into the year 10000.
        QTest::newRow("last second of 9999")
            << 3 << QDate(9999, 12, 31) << QTime(23, 59, 59, 999) << shown << ".";
        QTest::newRow("year 10000") << 4 << QDate(10000, 1, 1) << t << shown << ".";
        // The sign counts towards the four places, so the year is written as -044.
        QTest::newRow("a year before 0") << 5 << QDate(-44, 3, 15) << t << shown << ".";
        QTest::newRow("no date, no time") << 6 << QDate() << QTime() << shown << ".";
        QTest::newRow("decimal comma")
            << 7 << d << t << QStringList{"12,345V", "0,123mA", "1,234W"} << ",";
        // The point goes through the same escaping as the texts and is written as two backslashes.
        QTest::newRow("backslash as the point") << 8 << d << t << shown << "\\";
        QTest::newRow("wide point") << 8 << d << t << shown << "٫";
        QTest::newRow("empty texts") << 10 << d << t << QStringList{"", "", ""} << ".";
        QTest::newRow("edges of plain ASCII")
            << 11 << d << t << QStringList{" ~", "\x1f", "\x7f"} << ".";
        QTest::newRow("escapes and wide characters")
            << 12 << d << t << QStringList{"a\tb\\", "电压 12.345V", QString(QChar(0xD800))} << ".";
    }
    void lineBytesAsBefore()
    {
        QFETCH(int, serial);
        QFETCH(QDate, date);
        QFETCH(QTime, time);
        QFETCH(QStringList, texts);
        QFETCH(QString, point);
        const ReadingRow r{serial, {date, time}, {texts[0], texts[1], texts[2]}, point[0]};
        // Compares whole lines, check included. A difference here means that journals already on
        // disk and newly written ones no longer have the same format.
        QCOMPARE(journalLine(r), lineByText(r));
    }

    void roundTrip_data()
    {
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QString>("point");
        QTest::newRow("readings") << QStringList{"12.345V", "0.123mA", "1.234W"} << ".";
        QTest::newRow("decimal comma") << QStringList{"12,345V", "0,123mA", "1,234W"} << ",";
        // The third text looks like escaped output already and ends in a backslash. It must come
        // back character for character, not as "A" and not with its last backslash joined to the
        // separator behind it.
        QTest::newRow("separators in texts")
            << QStringList{"a\tb", "line\nbreak\r", "back\\slash \\u0041 \\"} << ".";
        QTest::newRow("control and odd characters")
            << QStringList{QString(QChar(0)) + "\x1f\x7f", QString(QChar(0xD800)) + "x",
                           QString(QChar(0xDC00))}
            << ".";
        // The bytes EF BF BD are U+FFFD, the character decoders put in place of bad input. A text
        // may really contain it, so the reader must not treat it as a sign of damage.
        QTest::newRow("wide characters")
            << QStringList{"电压 12.345V", "😀", QString::fromUtf8("\xef\xbf\xbd")} << "٫";
        QTest::newRow("empty texts") << QStringList{"", "", ""} << ".";
        // QString::fromUtf8() drops a byte order mark at the start of its input. Decoding a field
        // that way would lose its first character, and the second text would come back empty.
        QTest::newRow("leading byte order mark")
            << QStringList{QString(QChar(0xFEFF)) + "1V", QString(QChar(0xFEFF)), "x"} << ".";
    }
    void roundTrip()
    {
        QFETCH(QStringList, texts);
        QFETCH(QString, point);
        // The serials jump from 2 to the last one there is: a gap is no damage, as a row lost
        // earlier leaves one too.
        const std::vector<ReadingRow> rows{row(1, {texts[0], texts[1], texts[2]}, point[0]), row(2),
                                           row(LastRow - 1)};
        const QByteArray bytes = journalOf(Stamp, rows);
        // Whatever the texts hold, a row stays one line.
        QCOMPARE(bytes.count('\n'), 4);
        const JournalContents j = parseJournal(bytes);
        QVERIFY2(j.ok, qPrintable(j.error));
        QCOMPARE(j.stamp, Stamp);
        QVERIFY(j.rows == rows);
        QVERIFY(!j.droppedTail);
        QCOMPARE(j.damagedLines, 0);
    }

    // The line between the two kinds of loss: a bad last line is what an interrupted write leaves
    // and sets droppedTail, while a bad line with good ones after it counts in damagedLines.
    void damage_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QList<int>>("kept");
        QTest::addColumn<bool>("droppedTail");
        QTest::addColumn<int>("damagedLines");

        const QByteArray head = journalHeader(Stamp);
        const QByteArray l1 = journalLine(row(1)), l2 = journalLine(row(2)),
                         l3 = journalLine(row(3));
        const QByteArray good = head + l1 + l2 + l3;
        // Turns over one bit of one byte, the smallest damage the check has to find.
        const auto flip = [](QByteArray b, qsizetype at) {
            b[at] = char(b[at] ^ 0x04);
            return b;
        };
        QTest::newRow("intact") << good << true << QList<int>{1, 2, 3} << false << 0;
        QTest::newRow("header only") << head << true << QList<int>{} << false << 0;
        // A row line is 56 bytes, so 36 of the last one remain, and the cut falls inside its
        // second text.
        QTest::newRow("last line half written")
            << good.left(good.size() - 20) << true << QList<int>{1, 2} << true << 0;
        // All fields and the check are there, yet the row is given up: a line counts only with its
        // newline.
        QTest::newRow("last line without its newline")
            << good.chopped(1) << true << QList<int>{1, 2} << true << 0;
        // Hits the dot of 12.345V in row 3 and makes it a *. The newline is still there, but as
        // the last line it counts as the tail.
        QTest::newRow("last line damaged")
            << flip(good, good.size() - 30) << true << QList<int>{1, 2} << true << 0;
        // The zeros form a last line without a newline, so they are dropped as one tail and cost
        // none of the three rows.
        QTest::newRow("zeros after the last line")
            << good + QByteArray(512, '\0') << true << QList<int>{1, 2, 3} << true << 0;
        // Turns the year 2024 of row 2 into 2020. The date is still a proper one, so only the
        // check gives the line away, and row 3 after it is kept.
        QTest::newRow("line in the middle damaged")
            << flip(good, head.size() + l1.size() + 5) << true << QList<int>{1, 3} << false << 1;
        // Rows 1 and 2 run together into one line that fits no check. Both are lost but they count
        // as one damaged line; reading resumes at the next newline with row 3.
        QTest::newRow("newline lost in the middle")
            << head + l1.chopped(1) + l2 + l3 << true << QList<int>{3} << false << 1;
        // The second copy has a correct check and is still refused and counted as damaged, so a
        // reading cannot come back twice.
        QTest::newRow("row repeated")
            << head + l1 + l2 + l2 + l3 << true << QList<int>{1, 2, 3} << false << 1;
        QTest::newRow("empty line")
            << head + l1 + "\n" + l2 << true << QList<int>{1, 2} << false << 1;
        QTest::newRow("empty file") << QByteArray() << false << QList<int>{} << false << 0;
        QTest::newRow("header half written")
            << head.left(10) << false << QList<int>{} << false << 0;
        // Without a sound header the rows are not used, although all three are intact.
        QTest::newRow("header damaged") << flip(good, 3) << false << QList<int>{} << false << 0;
        QTest::newRow("some other file")
            << QByteArray("[Desktop Entry]\nName=x\n") << false << QList<int>{} << false << 0;
        // Names a workbook outside its folder: refused, although its check is right.
        QTest::newRow("stamp that is a path") << journalHeader("../../2024-03-05_14时07分09秒") + l1
                                              << false << QList<int>{} << false << 0;
    }
    void damage()
    {
        QFETCH(QByteArray, bytes);
        const JournalContents j = parseJournal(bytes);
        QTEST(j.ok, "ok");
        QTEST(serials(j.rows), "kept");
        QTEST(j.droppedTail, "droppedTail");
        QTEST(j.damagedLines, "damagedLines");
        // A refused journal gives no stamp, so a caller cannot name a workbook after it by
        // mistake; the error text is set exactly when ok is false.
        QCOMPARE(j.stamp, j.ok ? Stamp : QString());
        QCOMPARE(j.error.isEmpty(), j.ok);
    }

    // Lines the recorder never writes, and files far longer than a journal.
    void bounds_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("lines"); // the bound; 0: the usual one
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QList<int>>("kept");
        QTest::addColumn<bool>("droppedTail");
        QTest::addColumn<int>("damagedLines");
        QTest::addColumn<bool>("pastBounds");

        const QByteArray head = journalHeader(Stamp);
        const QByteArray l1 = journalLine(row(1)), l2 = journalLine(row(2)),
                         l3 = journalLine(row(3));
        // One byte over the length bound, not counting the newline. It is taken from
        // JournalBounds, so the cases follow when the bound is changed.
        const QByteArray tooLong = QByteArray(JournalBounds{}.lineBytes + 1, 'x') + '\n';
        QTest::newRow("line too long in the middle")
            << head + l1 + tooLong + l3 << 0 << true << QList<int>{1, 3} << false << 1 << false;
        // Unlike a damaged last line of normal length, an overlong one that ends in a newline
        // counts as damaged and not as a dropped tail.
        QTest::newRow("line too long at the end")
            << head + l1 + l2 + tooLong << 0 << true << QList<int>{1, 2} << false << 1 << false;
        // One x fewer, so the line is just within the bound. It is read whole and then fails as a
        // row, with the same result as one that is too long.
        QTest::newRow("longest line there is") << head + l1 + tooLong.sliced(1) + l3 << 0 << true
                                               << QList<int>{1, 3} << false << 1 << false;
        // Far over the length bound but without a newline, so this is still a cut tail and not a
        // damaged line.
        QTest::newRow("long zeros at the end, cut short")
            << head + l1 + QByteArray(3 * JournalBounds{}.lineBytes, '\0') << 0 << true
            << QList<int>{1} << true << 0 << false;
        QTest::newRow("header too long")
            << tooLong + l1 << 0 << false << QList<int>{} << false << 0 << false;
        QTest::newRow("header too long, cut short")
            << tooLong.chopped(1) << 0 << false << QList<int>{} << false << 0 << false;
        // The header counts as a line: a bound of 3 leaves room for two rows.
        QTest::newRow("lines up to the bound")
            << head + l1 + l2 << 3 << true << QList<int>{1, 2} << false << 0 << false;
        // Row 3 is the fourth line and is not read. That is neither damage nor a dropped tail;
        // pastBounds alone reports it, and the rows before it stay usable.
        QTest::newRow("a line past the bound")
            << head + l1 + l2 + l3 << 3 << true << QList<int>{1, 2} << false << 0 << true;
        // A damaged line uses up the bound like a good one, so header, row 1 and "x" fill it and
        // row 3 is not reached.
        QTest::newRow("damaged line just before the bound")
            << head + l1 + "x\n" + l3 << 3 << true << QList<int>{1} << false << 1 << true;
        // Skipping a line past the length bound ends where the bytes end.
        QTest::newRow("endless line past the bytes bound")
            << head + l1 + QByteArray(4 * (JournalBounds{}.lineBytes + 1), '\0') + '\n' + l2 << 4
            << true << QList<int>{1} << false << 0 << true;
    }
    void bounds()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, lines);
        JournalBounds bounds;
        if (lines > 0)
            bounds.lines = lines;
        const JournalContents j = parseJournal(bytes, bounds);
        QTEST(j.ok, "ok");
        QTEST(serials(j.rows), "kept");
        QTEST(j.droppedTail, "droppedTail");
        QTEST(j.damagedLines, "damagedLines");
        QTEST(j.pastBounds, "pastBounds");
        QCOMPARE(j.error.isEmpty(), j.ok);
        QCOMPARE(j.rowCount, int(j.rows.size()));

        // The same, whatever pieces the file comes in.
        JournalReader reader({}, bounds);
        // Pieces of 7 bytes put breaks inside fields, checks and characters; the last piece is
        // shorter, 20 bytes being fed as 7, 7 and 6. A false from feed() ends the feeding, and
        // finish() must still give the same result as the parse in one go.
        for (qsizetype at = 0; at < bytes.size(); at += 7)
            if (!reader.feed(
                    QByteArrayView(bytes).sliced(at, qMin<qsizetype>(7, bytes.size() - at))))
                break;
        const JournalContents pieces = reader.finish();
        QVERIFY(pieces.rows == j.rows);
        QCOMPARE(pieces.droppedTail, j.droppedTail);
        QCOMPARE(pieces.damagedLines, j.damagedLines);
        QCOMPARE(pieces.pastBounds, j.pastBounds);
    }

    void journalFileOnTheDisk()
    {
        QString error;
        auto j = JournalFile::create(dir->path(), Stamp, &error);
        QVERIFY2(j, qPrintable(error));
        // The leading dot hides the journal from ordinary listings of the recording folder.
        QCOMPARE(j->path(), path("." + Stamp + ".journal"));
        QVERIFY(isJournalFileName(QFileInfo(j->path()).fileName()));
        // The header is written on creation, so a recording killed before its first reading still
        // leaves a journal that can be parsed.
        QCOMPARE(readFile(j->path()), journalHeader(Stamp));
        // Each row is in the file as soon as it is appended.
        for (int s = 1; s <= 2; ++s) {
            QVERIFY(j->append(row(s)));
            QCOMPARE(serials(parseJournal(readFile(j->path())).rows).size(), s);
        }
        QVERIFY(j->sync());
        QVERIFY(!j->unsynced());

        // A second recording in the same second gets a name of its own.
        auto second = JournalFile::create(dir->path(), Stamp, &error);
        QVERIFY(second);
        // Two recorders writing to one file would mix their rows, so the second gets a number in
        // its name. The stamp inside is the same for both.
        QCOMPARE(second->path(), path("." + Stamp + " (2).journal"));

        // Open journals are locked against recovery, closed ones are not.
        QCOMPARE(JournalClaim(j->path()).state(), JournalClaim::State::InUse);
        // The path is copied first, because the next line destroys the object that holds it.
        // Destroying it closes the file and ends the lock but leaves the journal on disk, as the
        // claim below relies on.
        const QString file = j->path();
        j.reset();
        JournalClaim claim(file);
        QCOMPARE(claim.state(), JournalClaim::State::Claimed);
        JournalReader reader;
        QVERIFY(claim.read(reader));
        QVERIFY(reader.finish().rows == std::vector<ReadingRow>({row(1), row(2)}));
        QVERIFY(second->remove());
        QVERIFY(claim.remove());
        // Both ways of removing a journal, by its writer and through a claim, leave nothing else
        // in the folder.
        QCOMPARE(entries(dir->path()), QStringList());
    }

    void journalCannotBeCreated()
    {
        // A plain file stands where the folder should be, so nothing can be created below it,
        // whatever rights the user has.
        QVERIFY(writeFile(path("file"), "x"));
        QString error;
        QVERIFY(!JournalFile::create(path("file"), Stamp, &error));
        QVERIFY(!error.isEmpty());
    }

    void failedAppendKeepsEveryEarlierRow()
    {
        QString error;
        auto j = JournalFile::create(dir->path(), Stamp, &error);
        QVERIFY(j && j->append(row(1)));
        const QByteArray before = readFile(j->path());
        {
            // The disk fills up in the middle of the next line.
            FileSizeLimit full(before.size() + 10);
            QVERIFY(full.ok());
            QVERIFY(!j->append(row(2)));
        }
        // The failure sticks: row 3 is refused even though there is room again by now. Otherwise
        // the file would hold rows 1 and 3 with no sign that 2 is missing.
        QVERIFY(j->failed());
        QVERIFY(!j->append(row(3)));
        // Up to 10 bytes of row 2 could still be written before the limit; none may remain, so the
        // file ends with the newline of row 1.
        QCOMPARE(readFile(j->path()), before);
    }

    // Two journals left behind by a run that ended without saving.
    void recoveryRebuildsThenRemoves()
    {
        const QString other = "2024-03-05_15时00分00秒";
        QVERIFY(writeFile(path("." + Stamp + ".journal"), journalOf(Stamp, {row(1), row(2)})));
        const QByteArray cut = journalOf(other, {row(1), row(2), row(3)});
        // Takes away the newline and six of the eight check digits, so row 3 is dropped and two
        // rows are left. With the two of the first journal that makes the 4 readings expected
        // below.
        QVERIFY(writeFile(path("." + other + ".journal"), cut.chopped(7)));
        // The name has neither the dot nor a stamp, so recovery leaves the file alone and does not
        // report it as unreadable either.
        QVERIFY(writeFile(path("not-a-journal.journal"), "x"));
        // Watching has to begin before the recovery, as the order of renaming and deleting cannot
        // be seen from the folder afterwards.
        FolderEvents events(dir->path());
        QVERIFY(events.valid());

        const RecoveryReport report = recoverJournals({dir->path(), path("missing")});
        QCOMPARE(report.readings(), 4);
        QCOMPARE(report.unreadable, QStringList());
        QCOMPARE(report.notSaved, QStringList());
        QCOMPARE(entries(dir->path()),
                 QStringList({Stamp + ".xlsx", other + ".xlsx", "not-a-journal.journal"}));
        QCOMPARE(recoveryMessage(report),
                 RecordMsg::Recovered.arg(4) + "\n" +
                     RecordMsg::RecoveredBook.arg(path(Stamp + ".xlsx"), "2") + "\n" +
                     RecordMsg::RecoveredBookCut.arg(path(other + ".xlsx"), "2"));

        const ReadBook first = readBack(path(Stamp + ".xlsx"));
        QVERIFY2(first.error.isEmpty(), qPrintable(first.error));
        QCOMPARE(first.maxRow, 3);
        QCOMPARE(first.shownRow(1), QStringList({"序号", "时间", "电压", "电流", "功率"}));
        QCOMPARE(first.shownRow(3),
                 QStringList({"2", "2024-03-05  14:07:11", "12.345V", "0.123mA", "1.234W"}));
        QCOMPARE(readBack(path(other + ".xlsx")).maxRow, 3);

        // Each journal goes only once its workbook has its name.
        const QStringList seen = events.take();
        for (const QString &stamp : {Stamp, other}) {
            // A rename shows that the workbook was written under another name first and got its
            // own when complete. Were the journal deleted before that, a crash in between would
            // lose the readings altogether.
            const int saved = firstIndex(seen, "renamed ", stamp + ".xlsx");
            const int removed = firstIndex(seen, "deleted ", "." + stamp + ".journal");
            QVERIFY2(saved >= 0 && removed > saved, qPrintable(seen.join(", ")));
        }
        // Nothing is left to do the next time.
        QVERIFY(recoverJournals({dir->path()}).empty());
        QCOMPARE(recoveryMessage(recoverJournals({dir->path()})), QString());
    }

    void damagedAndUnreadableJournalsAreKept()
    {
        const QByteArray garbage("not a journal\n\x01\x02");
        const QString unreadable = path(".2024-01-01_00时00分00秒.journal");
        QVERIFY(writeFile(unreadable, garbage));
        QByteArray damaged = journalOf(Stamp, {row(1), row(2), row(3)});
        // Spoils a digit of the year in row 1, so its check fails while rows 2 and 3 stay
        // readable.
        damaged[journalHeader(Stamp).size() + 3] = 'x';
        const QString damagedPath = path("." + Stamp + ".journal");
        QVERIFY(writeFile(damagedPath, damaged));
        // A journal a running recording is writing.
        QString error;
        // Kept open for the whole test, because the lock of the open file is what tells recovery
        // to leave it alone.
        auto running = JournalFile::create(dir->path(), "2024-03-05_16时00分00秒", &error);
        QVERIFY(running && running->append(row(1)));

        const RecoveryReport report = recoverJournals({dir->path()});
        QCOMPARE(report.unreadable, QStringList{unreadable});
        QCOMPARE(report.books.size(), size_t(1));
        QCOMPARE(report.books[0].readings, 2);
        // The new name keeps the damaged bytes for a closer look and takes the journal out of the
        // next recovery, which would otherwise rebuild the same workbook again.
        QCOMPARE(report.books[0].damagedKept, damagedPath + ".damaged");
        QCOMPARE(readFile(unreadable), garbage);
        QCOMPARE(readFile(damagedPath + ".damaged"), damaged);
        QVERIFY(!QFile::exists(damagedPath));
        QCOMPARE(readFile(running->path()), journalOf("2024-03-05_16时00分00秒", {row(1)}));
        const ReadBook book = readBack(path(Stamp + ".xlsx"));
        // Rows stay where their serials put them: 2 and 3 are in sheet rows 3 and 4, and row 2,
        // the place of the lost reading, stays empty.
        QCOMPARE(book.maxRow, 4);
        QVERIFY(book.rows.value(2).value(0).value.isNull());
        QCOMPARE(book.shownRow(3).value(0), QString("2"));

        const QString message = recoveryMessage(report);
        QVERIFY(message.contains(RecordMsg::JournalDamaged + "\n" + damagedPath + ".damaged"));
        QVERIFY(message.contains(RecordMsg::JournalUnreadable + "\n" + unreadable));

        // The next start names the unreadable one again and rebuilds nothing twice.
        const RecoveryReport again = recoverJournals({dir->path()});
        QCOMPARE(again.unreadable, QStringList{unreadable});
        QVERIFY(again.books.empty());
    }

    // A text no cell can hold would fail every save of its workbook: the
    // journal is kept as damaged once, not retried at every start.
    void rowsThatCanNeverBeSavedAreNamedOnce()
    {
        // An Excel cell holds at most 32767 characters.
        const QString huge(40000, u'9');
        const QString journal = path("." + Stamp + ".journal");
        // All four lines pass their checks; rows 2 and 4 fail only as cells, one in its first text
        // and one in its last.
        const QByteArray bytes = journalOf(
            Stamp, {row(1), row(2, {huge, "1mA", "1W"}), row(3), row(4, {"1V", "1mA", huge})});
        QVERIFY(writeFile(journal, bytes));
        const RecoveryReport report = recoverJournals({dir->path()});
        QCOMPARE(report.notSaved, QStringList());
        QCOMPARE(report.books.size(), size_t(1));
        QCOMPARE(report.books[0].readings, 2);
        QCOMPARE(report.books[0].damagedKept, journal + ".damaged");
        QCOMPARE(readFile(journal + ".damaged"), bytes);
        QVERIFY(recoveryMessage(report).contains(RecordMsg::JournalDamaged + "\n" + journal +
                                                 ".damaged"));
        const ReadBook book = readBack(path(Stamp + ".xlsx"));
        QVERIFY2(book.error.isEmpty(), qPrintable(book.error));
        // Reading 3 is in sheet row 4. Reading 4 would have been in row 5, so the sheet ends
        // before it, while the place of reading 2 is left free.
        QCOMPARE(book.maxRow, 4);
        QCOMPARE(book.shownRow(4).value(0), QString("3"));
        QVERIFY(recoverJournals({dir->path()}).empty());
    }

    // A save killed half-way leaves its part file behind; a running save
    // holds its own.
    void strayPartFilesGo()
    {
        QVERIFY(writeFile(path(partFileName(Stamp, 0x0badf00d)), "PK half a workbook"));
        QVERIFY(writeFile(path(partFileName(Stamp, 1)), ""));
        auto running = std::make_unique<HeldPartFile>();
        QString error;
        const QString held = partFileName("2024-03-05_16时00分00秒", 0xfeedbeef);
        QCOMPARE(running->create(path(held), &error), HeldPartFile::Result::Held);
        // Asking again for a name that is in use is refused and does not give up the hold, as the
        // recovery below still finds the file taken.
        QCOMPARE(running->create(path(held), &error), HeldPartFile::Result::Taken);
        // Not of our making, though close: names, a link, a FIFO.
        QStringList kept{held,     ".notes.part",         ".x.0123ABCD.part", ".x.0123abc.part",
                         "target", partFileName(Stamp, 2)};
        // Writes the four plain files of the list. The held file exists already, and the link can
        // be made only once its target is there.
        for (const QString &name : kept.mid(1, 4))
            QVERIFY(writeFile(path(name), "keep"));
        // The name is a proper part file name, but it belongs to a link. Neither the link nor the
        // file it points to may go.
        QVERIFY(QFile::link(path("target"), path(partFileName(Stamp, 2))));
        // Opening a FIFO for reading normally waits for a writer, so a recovery that simply opened
        // every matching name could hang at start-up.
        const QByteArray fifo = QFile::encodeName(path(partFileName(Stamp, 3)));
        QCOMPARE(::mkfifo(fifo.constData(), 0666), 0);

        QVERIFY(recoverJournals({dir->path()}).empty());
        QStringList left = entries(dir->path());
        left.sort();
        kept.sort();
        QCOMPARE(left, kept);
        QCOMPARE(readFile(path("target")), QByteArray("keep"));
        struct stat st {
        };
        // The listing above leaves FIFOs out, so this one is looked up by name; lstat reports on
        // the entry itself and follows no link.
        QVERIFY(::lstat(fifo.constData(), &st) == 0 && S_ISFIFO(st.st_mode));

        // Once its save is over, it is a stray like any other.
        running.reset();
        recoverJournals({dir->path()});
        QVERIFY(!QFile::exists(path(held)));
        // A save leaves no part file of its own.
        QStringList before = entries(dir->path());
        auto app = headedWorkbook();
        QVERIFY(app->ActiveWorkbook()->SaveAs(path(Stamp)).ok);
        // The workbook is the one new entry: the part file it was written to is gone, and SaveAs
        // added the extension to the bare stamp.
        before << Stamp + ".xlsx";
        before.sort();
        QStringList after = entries(dir->path());
        after.sort();
        QCOMPARE(after, before);
    }

    // Thousands of journals would make a box taller than the screen.
    void longListsShowTheirFirstNamesOnly()
    {
        QStringList books, unreadable;
        for (int i = 0; i < 12; ++i) {
            const QString stamp =
                QStringLiteral("2024-03-05_15时%1分00秒").arg(i, 2, 10, QChar(u'0'));
            QVERIFY(writeFile(path("." + stamp + ".journal"), journalOf(stamp, {row(1)})));
            books << RecordMsg::RecoveredBook.arg(path(stamp + ".xlsx"), "1");
        }
        // More than five in this list as well, so that both parts of the message are shortened,
        // each with its own count.
        for (int i = 0; i < 7; ++i) {
            unreadable << path(
                QStringLiteral(".2024-01-01_00时00分%1秒.journal").arg(i, 2, 10, QChar(u'0')));
            QVERIFY(writeFile(unreadable.back(), "not a journal\n"));
        }
        const RecoveryReport report = recoverJournals({dir->path()});
        QCOMPARE(report.books.size(), size_t(12));
        QCOMPARE(report.unreadable, unreadable);
        // Either list gives its total and folder, then its first five names and the number left
        // out: 12 - 5 = 7 workbooks and 7 - 5 = 2 unreadable journals.
        QCOMPARE(
            recoveryMessage(report),
            QStringList({RecordMsg::Recovered.arg(12), RecordMsg::FilesIn.arg(12).arg(dir->path())})
                    .join("\n") +
                "\n" + books.first(5).join("\n") + "\n" + RecordMsg::NotListed.arg(7) + "\n\n" +
                RecordMsg::JournalUnreadable + "\n" + RecordMsg::FilesIn.arg(7).arg(dir->path()) +
                "\n" + unreadable.first(5).join("\n") + "\n" + RecordMsg::NotListed.arg(2));
    }

    void recoveryThatCannotSaveKeepsTheJournal()
    {
        const QString journal = path("." + Stamp + ".journal");
        const QByteArray bytes = journalOf(Stamp, {row(1)});
        QVERIFY(writeFile(journal, bytes));
        {
            // Too little for a workbook, so the save fails while the journal itself can still be
            // read.
            FileSizeLimit full(1024);
            QVERIFY(full.ok());
            const RecoveryReport report = recoverJournals({dir->path()});
            QCOMPARE(report.notSaved, QStringList{journal});
            QVERIFY(recoveryMessage(report).contains(RecordMsg::RecoveryNotSaved + "\n" + journal));
        }
        // The failed attempt leaves neither a half workbook nor a part file, and the journal keeps
        // its name, so the next start tries again.
        QCOMPARE(entries(dir->path()), QStringList{"." + Stamp + ".journal"});
        QCOMPARE(readFile(journal), bytes);
        QCOMPARE(recoverJournals({dir->path()}).readings(), 1);
        QVERIFY(!QFile::exists(journal));
    }

    void recorderKeepsAJournalUntilTheSave()
    {
        Bench b(dir->path());
        b.command2.click();
        const QString journal = b.rec.journalPath();
        QCOMPARE(journal, path("." + b.vars.BookName + ".journal"));
        // Texts that are no plain readings: a dash without a number, and one with the tab that
        // separates fields in the journal.
        const std::array<QString, 3> odd{"—", "0.5 V\tx", "1.234W"};
        b.readings(2);
        b.show(odd);
        b.readings(1);
        // Written on the journal's own thread.
        b.rec.waitForSaves();
        // Read while the recording is still open, which is what another program would find on disk
        // at this moment.
        const JournalContents j = parseJournal(readFile(journal));
        QVERIFY(j.ok);
        QCOMPARE(j.stamp, b.vars.BookName);
        QVERIFY(j.rows == std::vector<ReadingRow>({row(1), row(2), row(3, odd)}));

        // What a crash at this moment would leave.
        QVERIFY(QDir().mkdir(path("crash")));
        // The copy lies in a folder of its own, so the save below, which removes the original,
        // leaves it for the recovery.
        QVERIFY(QFile::copy(journal, path("crash/" + QFileInfo(journal).fileName())));
        b.stopAndSave();
        b.rec.waitForSaves();
        QCOMPARE(b.vars.RecordFlag, QString("0"));
        QVERIFY(!QFile::exists(journal));

        // The rebuilt workbook is the one the save wrote, cell for cell.
        const RecoveryReport report = recoverJournals({path("crash")});
        QCOMPARE(report.books.size(), size_t(1));
        const ReadBook saved = readBack(b.rec.savedFiles().value(0));
        const ReadBook rebuilt = readBack(report.books[0].workbook);
        QVERIFY2(saved.error.isEmpty() && rebuilt.error.isEmpty(), qPrintable(rebuilt.error));
        QCOMPARE(rebuilt.maxRow, 4);
        // Kind, value and number format are compared, not just the shown text: a number rebuilt as
        // text would look the same but be useless to the charts.
        QCOMPARE(cells(rebuilt), cells(saved));
        const QString charts = recordingChartsMismatch(rebuilt, 4);
        QVERIFY2(charts.isEmpty(), qPrintable(charts));
        QCOMPARE(rebuilt.shownRow(4).mid(2), QStringList(odd.begin(), odd.end()));
    }

    void failedSaveKeepsTheJournal()
    {
        Bench b(dir->path());
        b.command2.click();
        b.readings(2);
        const QString journal = b.rec.journalPath();
        {
            // Room for the small journal but not for the workbook, so only the save fails.
            FileSizeLimit full(2048);
            QVERIFY(full.ok());
            b.stopAndSave();
            b.rec.waitForSaves();
        }
        // The button offers the save again and not a new recording, so the same readings can be
        // written once there is room.
        QCOMPARE(b.command2.text(), Caption::Save);
        QVERIFY(b.rec.hasUnsaved());
        QVERIFY(b.rec.journalsKept());
        QCOMPARE(serials(parseJournal(readFile(journal)).rows), QList<int>({1, 2}));
        // The message arrives through the event loop, after waitForSaves() has returned, so the
        // test has to wait for it.
        QTRY_COMPARE_WITH_TIMEOUT(b.messages, QStringList{RecordMsg::saveFailed(dir->path())},
                                  5000);

        b.command2.click();
        b.rec.waitForSaves();
        QCOMPARE(b.command2.text(), Caption::Record);
        QVERIFY(!QFile::exists(journal));
        QCOMPARE(readBack(b.rec.savedFiles().value(0)).maxRow, 3);
    }

    // A journal whose workbook was saved, or was about to get its name: the
    // workbook named stands complete (same file, same size) or the journal
    // is marked done, and recovery removes the journal instead of writing
    // the workbook again; anything else is rebuilt.
    void journalOfASavedWorkbook_data()
    {
        QTest::addColumn<QString>("mark");
        QTest::addColumn<bool>("rebuilt");
        QTest::newRow("done") << "done" << false;
        QTest::newRow("commit, workbook standing") << "standing" << false;
        QTest::newRow("commit, workbook replaced since") << "replaced" << true;
        QTest::newRow("commit, workbook gone") << "gone" << true;
        QTest::newRow("commit, workbook of another size") << "resized" << true;
    }
    void journalOfASavedWorkbook()
    {
        QFETCH(QString, mark);
        QFETCH(bool, rebuilt);
        const QString workbook = path(Stamp + ".xlsx");
        // Eight bytes that are no workbook at all. Recovery must decide by the file's identity and
        // size, without looking at the contents.
        QVERIFY(writeFile(workbook, "finished"));
        const FileIdentity there = identityOf(workbook);
        const JournalCommit commit{workbook, there.device, there.inode, there.size};
        // The order the marks have in a journal: rows, then the commit naming the finished file,
        // then done.
        QByteArray bytes = journalOf(Stamp, {row(1), row(2)}) + journalCommitLine(commit);
        if (mark == "done")
            bytes += journalDoneLine();
        const QString journal = path("." + Stamp + ".journal");
        QVERIFY(writeFile(journal, bytes));
        const JournalContents read = parseJournal(bytes);
        QCOMPARE(read.rows.size(), size_t(2));
        QCOMPARE(read.damagedLines, 0);
        QVERIFY(read.commit && *read.commit == commit);
        // The marks are neither rows nor damage to the parser: both readings and a damage count of
        // 0 come out with them.
        QCOMPARE(read.done, mark == "done");
        if (mark == "replaced") {
            // Made while the first still exists, so it cannot reuse its inode.
            QVERIFY(writeFile(path("other"), "finished"));
            QVERIFY(::rename(QFile::encodeName(path("other")).constData(),
                             QFile::encodeName(workbook).constData()) == 0);
        } else if (mark == "gone") {
            QVERIFY(QFile::remove(workbook));
        } else if (mark == "resized") {
            // 18 bytes where the commit noted 8, so the file no longer passes for the one that was
            // saved.
            QVERIFY(writeFile(workbook, "finished, and more"));
        }

        const RecoveryReport report = recoverJournals({dir->path()});
        // The journal goes in every case: at once if the workbook stands or done is marked,
        // otherwise after the rebuild.
        QVERIFY(!QFile::exists(journal));
        QCOMPARE(report.books.size(), size_t(rebuilt ? 1 : 0));
        QVERIFY(report.notSaved.isEmpty() && report.unreadable.isEmpty());
        // The path comes from the report, because in some of these cases another file already has
        // the workbook's name. Three rows are the header and both readings.
        if (rebuilt)
            QCOMPARE(readBack(report.books[0].workbook).maxRow, 3);
        QCOMPARE(recoverJournals({dir->path()}).empty(), true);
    }
};

QTEST_MAIN(JournalTest)
#include "journal_test.moc"
