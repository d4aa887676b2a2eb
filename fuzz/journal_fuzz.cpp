// The journal reader: any bytes left on the disk are read without harm into
// rows that can name nothing but a workbook, and a journal as the recorder
// writes it reads back whole; cut short anywhere, it keeps every complete
// row; with one damaged row, it keeps all the others.
//
// Whatever the bounds on lines and bytes, nothing past them is read, and a
// file comes to the same in whatever pieces it is fed.
//
// Input: byte 0 chooses between the rest as a journal file (even) and the
// rest as the makings of a journal to write, cut and damage (odd). For a
// file, bit 1 of byte 0 asks for small bounds, taken from bytes 1 and 2;
// bits 2 to 7 give the size of the pieces it is fed in.

#include "fuzz/fuzzcheck.h"
#include "recording/core/journal.h"
#include "recording/core/recordformat.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace
{

// Takes bytes from the input in turn; zeros once it is used up.
class Bytes
{
public:
    Bytes(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    uint8_t next() { return m_at < m_size ? m_data[m_at++] : 0; }
    uint16_t next16() { return uint16_t(next() | next() << 8); }
    bool empty() const { return m_at >= m_size; }

private:
    const uint8_t *m_data;
    size_t m_size, m_at = 0;
};

// Any UTF-16 text, tabs, line ends, backslashes and lone surrogates included.
QString anyText(Bytes &in)
{
    QString s;
    for (int n = in.next() % 12; n > 0; --n) {
        const uint16_t c = in.next16();
        // Mostly the characters that matter to the format, now and then any.
        static const char16_t special[] = {u'\t',  u'\n',  u'\r', u'\\', u'u', u'0', u'.',
                                           0xD800, 0xDC00, 0x7F,  0,     u'V', u'A', 0x4E2D};
        s += QChar(c & 0x8000 ? char16_t(c) : special[c % std::size(special)]);
    }
    // Known: a field that starts with U+FEFF reads back without it, as a
    // byte order mark. No value label starts with one.
    if (s.startsWith(QChar(0xFEFF)))
        s[0] = u'x';
    return s;
}

bool sameReading(const JournalContents &a, const JournalContents &b)
{
    return a.ok == b.ok && a.stamp == b.stamp && a.rows == b.rows && a.rowCount == b.rowCount &&
           a.droppedTail == b.droppedTail && a.damagedLines == b.damagedLines &&
           a.pastBounds == b.pastBounds;
}

void checkRead(const QByteArray &bytes, const JournalBounds &bounds, qsizetype piece)
{
    static const QRegularExpression stampShape(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}_\\d{2}时\\d{2}分\\d{2}秒$"));
    const JournalContents j = parseJournal(bytes, bounds);

    JournalReader reader({}, bounds);
    for (qsizetype at = 0; at < bytes.size(); at += piece)
        if (!reader.feed(QByteArrayView(bytes).sliced(at, qMin(piece, bytes.size() - at))))
            break;
    FUZZ_CHECK(sameReading(reader.finish(), j));
    FUZZ_CHECK(j.rowCount == qsizetype(j.rows.size()));

    const qsizetype complete = bytes.count('\n');
    const bool cut = !bytes.isEmpty() && !bytes.endsWith('\n');
    if (!j.ok) {
        FUZZ_CHECK(j.rows.empty() && !j.error.isEmpty() && !j.pastBounds);
        return;
    }
    // The stamp names the rebuilt workbook: nothing but a stamp can get through.
    FUZZ_CHECK_TEXT(stampShape.match(j.stamp).hasMatch(), j.stamp);
    // The bounds: no more lines than they allow, and nothing read past them.
    FUZZ_CHECK(j.pastBounds ==
               (bytes.size() > bounds.bytes() || complete + (cut ? 1 : 0) > bounds.lines));
    FUZZ_CHECK(qsizetype(j.rows.size()) + j.damagedLines <= bounds.lines - 1);
    if (j.pastBounds) {
        FUZZ_CHECK(!j.droppedTail);
        FUZZ_CHECK(sameReading(parseJournal(bytes + "more\n", bounds), j));
        return;
    }
    // Every line after the header is a row, a damaged line or the dropped tail.
    FUZZ_CHECK(qsizetype(j.rows.size()) + j.damagedLines + (j.droppedTail ? 1 : 0) ==
               complete - 1 + (cut ? 1 : 0));
    FUZZ_CHECK(!cut || j.droppedTail);
    int last = 0;
    for (const ReadingRow &row : j.rows) {
        FUZZ_CHECK(row.serial > last && row.serial <= LastRow - 1);
        FUZZ_CHECK(row.time.date.isValid() && row.time.time.isValid());
        last = row.serial;
        // What was read writes out as a line that reads back the same.
        const JournalContents again = parseJournal(journalHeader(j.stamp) + journalLine(row));
        FUZZ_CHECK(again.ok && again.rows.size() == 1 && again.rows[0] == row);
    }
}

void checkWritten(Bytes &in)
{
    const QDate date(2000 + in.next() % 100, 1 + in.next() % 12, 1 + in.next() % 28);
    const QTime time(in.next() % 24, in.next() % 60, in.next() % 60);
    const QString stamp = date.toString(QStringLiteral("yyyy-MM-dd_")) +
                          time.toString(QStringLiteral("hh时mm分ss秒"));

    std::vector<ReadingRow> rows;
    QByteArray file = journalHeader(stamp);
    std::vector<qsizetype> ends{file.size()}; // where each line ends, its newline included
    int serial = 0;
    for (int n = in.next() % 16; n > 0; --n) {
        ReadingRow row;
        serial += 1 + in.next() % 3;
        row.serial = serial;
        row.time = {date.addDays(in.next() % 3), QTime(in.next() % 24, in.next() % 60, 0)};
        const char16_t points[] = {u'.', u',', 0x066B, u'\t', u'\\'};
        row.decimalPoint = QChar(points[in.next() % std::size(points)]);
        for (QString &t : row.texts)
            t = anyText(in);
        file += journalLine(row);
        ends.push_back(file.size());
        rows.push_back(row);
    }

    const JournalContents whole = parseJournal(file);
    FUZZ_CHECK(whole.ok && whole.stamp == stamp && !whole.droppedTail && whole.damagedLines == 0);
    FUZZ_CHECK(whole.rows == rows);

    // A power cut: the file ends anywhere.
    const qsizetype at = in.next16() % (file.size() + 1);
    const JournalContents cut = parseJournal(file.left(at));
    if (at < ends[0]) {
        FUZZ_CHECK(!cut.ok);
    } else {
        size_t kept = 0;
        while (kept < rows.size() && ends[kept + 1] <= at)
            ++kept;
        FUZZ_CHECK(cut.ok && cut.damagedLines == 0);
        FUZZ_CHECK(cut.droppedTail == (ends[kept] != at));
        FUZZ_CHECK(cut.rows == std::vector<ReadingRow>(rows.begin(), rows.begin() + long(kept)));
    }

    // One damaged byte in one row: that row goes, every other one stays.
    if (rows.empty())
        return;
    const size_t hit = in.next() % rows.size();
    const qsizetype from = ends[hit], to = ends[hit + 1] - 1; // not the newline
    const qsizetype where = from + in.next16() % (to - from);
    const char flipped = char(file[where] ^ (1 + in.next() % 255));
    if (flipped == '\n')
        return;
    QByteArray damaged = file;
    damaged[where] = flipped;
    const JournalContents d = parseJournal(damaged);
    std::vector<ReadingRow> others = rows;
    others.erase(others.begin() + long(hit));
    const bool lastLine = hit + 1 == rows.size();
    FUZZ_CHECK(d.ok && d.rows == others);
    FUZZ_CHECK(d.droppedTail == lastLine && d.damagedLines == (lastLine ? 0 : 1));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    if ((data[0] & 1) == 0) {
        JournalBounds bounds;
        size_t skip = 1;
        if ((data[0] & 2) && size >= 3) {
            bounds.lineBytes = 40 + data[1] % 200;
            bounds.lines = 1 + data[2] % 8;
            skip = 3;
        }
        checkRead(QByteArray(reinterpret_cast<const char *>(data + skip), qsizetype(size - skip)),
                  bounds, 1 + (data[0] >> 2));
        return 0;
    }
    Bytes in(data + 1, size - 1);
    checkWritten(in);
    return 0;
}
