#include "recording/core/journal.h"
#include "recording/core/recordformat.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>
#include <algorithm>
#include <cstdio>
#include <zlib.h>

namespace
{
const QByteArray Tag = QByteArrayLiteral("quorvel-journal");
const QByteArray Version = QByteArrayLiteral("1");
const QByteArray CommitTag = QByteArrayLiteral("commit");
const QByteArray DoneTag = QByteArrayLiteral("done");
constexpr int RowFields = 6;

// A character that stands for itself in a line: printable ASCII but the
// escape character.
bool plainChar(char16_t c)
{
    return c >= 0x20 && c < 0x7F && c != u'\\';
}

// A text every byte of which stands for itself, as escaped() gives it.
bool plainAscii(const QString &s)
{
    return std::all_of(s.begin(), s.end(), [](QChar ch) { return plainChar(ch.unicode()); });
}

QByteArray escaped(const QString &s)
{
    // A reading's texts are plain ASCII: nothing to escape, nothing to
    // encode beyond one byte each.
    if (plainAscii(s))
        return s.toLatin1();
    QString out;
    out.reserve(s.size());
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        const bool pair =
            QChar::isHighSurrogate(c) && i + 1 < s.size() && s[i + 1].isLowSurrogate();
        if (c == u'\\') {
            out += QStringLiteral("\\\\");
        } else if (c < 0x20 || c == 0x7F || (QChar::isSurrogate(c) && !pair)) {
            out += QStringLiteral("\\u") + QString::number(c, 16).rightJustified(4, u'0').toUpper();
        } else {
            out += QChar(c);
            if (pair)
                out += s[++i];
        }
    }
    return out.toUtf8();
}

int hexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    return -1;
}

bool unescaped(QByteArrayView field, QString *out)
{
    // A field may start with U+FEFF like any other character.
    QStringDecoder utf8(QStringDecoder::Utf8,
                        QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QString s = utf8(field);
    if (utf8.hasError())
        return false;
    out->clear();
    out->reserve(s.size());
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        if (c < 0x20 || c == 0x7F)
            return false;
        if (c != u'\\') {
            *out += QChar(c);
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == u'\\') {
            *out += u'\\';
            ++i;
            continue;
        }
        if (i + 5 >= s.size() || s[i + 1] != u'u')
            return false;
        int code = 0;
        for (int k = 2; k <= 5; ++k) {
            const int d = hexDigit(s[i + k].unicode());
            if (d < 0)
                return false;
            code = code << 4 | d;
        }
        *out += QChar(char16_t(code));
        i += 5;
    }
    return true;
}

QByteArray withCrc(const QByteArray &payload)
{
    return payload + '\t' +
           QByteArray::number(crc32(payload), 16).rightJustified(8, '0').toUpper() + '\n';
}

// The payload's fields when the line's CRC checks out.
bool checkedFields(QByteArrayView line, QList<QByteArrayView> *fields)
{
    const qsizetype tab = line.lastIndexOf('\t');
    if (tab < 0 || line.size() - tab - 1 != 8)
        return false;
    const QByteArrayView payload = line.first(tab);
    quint32 crc = 0;
    for (const char c : line.sliced(tab + 1)) {
        const int d = (c >= 'a' && c <= 'f') ? -1 : hexDigit(char16_t(uchar(c)));
        if (d < 0)
            return false;
        crc = crc << 4 | quint32(d);
    }
    if (crc32(payload) != crc)
        return false;
    fields->clear();
    qsizetype from = 0;
    for (;;) {
        const qsizetype next = payload.indexOf('\t', from);
        if (next < 0) {
            fields->append(payload.sliced(from));
            return true;
        }
        fields->append(payload.sliced(from, next - from));
        from = next + 1;
    }
}

// Plain decimal, no sign, no leading zero.
int number(QByteArrayView digits, int max)
{
    if (digits.isEmpty() || digits.size() > 9 || digits[0] == '0')
        return -1;
    int n = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return n <= max ? n : -1;
}

QByteArray timeText(const LocalStamp &t)
{
    // One for every reading: straight into bytes, not through a QString.
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.date.year(),
                                t.date.month(), t.date.day(), t.time.hour(), t.time.minute(),
                                t.time.second());
    return QByteArray(text, qBound(0, n, int(sizeof text) - 1));
}

bool parseTime(QByteArrayView s, LocalStamp *t)
{
    // yyyy-MM-ddThh:mm:ss
    static constexpr char Shape[] = "0000-00-00T00:00:00";
    if (s.size() != qsizetype(sizeof(Shape) - 1))
        return false;
    for (qsizetype i = 0; i < s.size(); ++i) {
        const bool digit = s[i] >= '0' && s[i] <= '9';
        if (Shape[i] == '0' ? !digit : s[i] != Shape[i])
            return false;
    }
    const auto field = [&](int from, int len) {
        int v = 0;
        for (int i = from; i < from + len; ++i)
            v = v * 10 + (s[i] - '0');
        return v;
    };
    const QDate date(field(0, 4), field(5, 2), field(8, 2));
    if (!date.isValid() || !QTime::isValid(field(11, 2), field(14, 2), field(17, 2)))
        return false;
    *t = {date, QTime(field(11, 2), field(14, 2), field(17, 2))};
    return true;
}

bool validStamp(QString stamp)
{
    // The stamp names the rebuilt workbook, so it must be one bookStamp()
    // gives, or one moduleBookName() gives: nothing in a journal can make
    // that name point elsewhere.
    // A second workbook of one module started within the same second is
    // told apart by " (n)", n from 2 on.
    static const QRegularExpression numbered(QStringLiteral(" \\(([2-9]|[1-9][0-9]{1,3})\\)$"));
    if (const auto m = numbered.match(stamp); m.hasMatch() && stamp.contains(ModuleSuffix))
        stamp.chop(m.capturedLength());
    const qsizetype suffix = stamp.indexOf(ModuleSuffix);
    if (suffix >= 0) {
        bool ok = false;
        const QString number = stamp.mid(suffix + ModuleSuffix.size());
        const int address = number.toInt(&ok);
        if (!ok || address < 1 || address > 255 || QString::number(address) != number)
            return false;
        stamp.truncate(suffix);
    }
    // Date and time are read apart: a local time that a later change of time
    // zone makes impossible is still the name the workbook was meant to get.
    const QDate date = QDate::fromString(stamp.left(10), QStringLiteral("yyyy-MM-dd"));
    const QTime time = QTime::fromString(stamp.mid(11), QStringLiteral("hh时mm分ss秒"));
    return date.isValid() && time.isValid() &&
           date.toString(QStringLiteral("yyyy-MM-dd_")) +
                   time.toString(QStringLiteral("hh时mm分ss秒")) ==
               stamp;
}

bool parseHeader(QByteArrayView line, QString *stamp)
{
    QList<QByteArrayView> f;
    return checkedFields(line, &f) && f.size() == 3 && f[0] == Tag && f[1] == Version &&
           unescaped(f[2], stamp) && validStamp(*stamp);
}

// A commit or done line; fills in j and says whether the line was one.
bool parseMark(QByteArrayView line, JournalContents *j)
{
    QList<QByteArrayView> f;
    if (!(line.startsWith(CommitTag) || line.startsWith(DoneTag)) || !checkedFields(line, &f))
        return false;
    if (f.size() == 1 && f[0] == DoneTag) {
        j->done = true;
        return true;
    }
    JournalCommit c;
    bool ok = f.size() == 5 && f[0] == CommitTag && unescaped(f[1], &c.workbook);
    if (ok) {
        bool d = false, i = false, z = false;
        c.device = f[2].toByteArray().toULongLong(&d);
        c.inode = f[3].toByteArray().toULongLong(&i);
        c.size = f[4].toByteArray().toLongLong(&z);
        ok = d && i && z && c.size >= 0 && !c.workbook.isEmpty();
    }
    if (ok)
        j->commit = c;
    return ok;
}

bool parseRow(QByteArrayView line, ReadingRow *row)
{
    QList<QByteArrayView> f;
    if (!checkedFields(line, &f) || f.size() != RowFields)
        return false;
    row->serial = number(f[0], LastRow - 1);
    if (row->serial < 1 || !parseTime(f[1], &row->time))
        return false;
    QString point;
    if (!unescaped(f[2], &point) || point.size() != 1)
        return false;
    row->decimalPoint = point[0];
    for (int i = 0; i < 3; ++i)
        if (!unescaped(f[3 + i], &row->texts[size_t(i)]))
            return false;
    return true;
}
} // namespace

quint32 crc32(QByteArrayView bytes)
{
    uLong c = ::crc32(0L, Z_NULL, 0);
    const auto *p = reinterpret_cast<const Bytef *>(bytes.data());
    // zlib takes at most 4 GiB at a time.
    for (qsizetype left = bytes.size(); left > 0;) {
        const uInt n = uInt(std::min<qsizetype>(left, 1 << 30));
        c = ::crc32(c, p, n);
        p += n;
        left -= n;
    }
    return quint32(c);
}

QByteArray journalHeader(const QString &stamp)
{
    return withCrc(Tag + '\t' + Version + '\t' + escaped(stamp));
}

namespace
{
// Decimal digits of n into p, as QByteArray::number gives them; the end.
char *putNumber(char *p, qint64 n)
{
    quint64 u = n < 0 ? 0 - quint64(n) : quint64(n);
    if (n < 0)
        *p++ = '-';
    char digits[20];
    int k = 0;
    do {
        digits[k++] = char('0' + u % 10);
        u /= 10;
    } while (u != 0);
    while (k > 0)
        *p++ = digits[--k];
    return p;
}

char *putTwo(char *p, int v)
{
    *p++ = char('0' + v / 10);
    *p++ = char('0' + v % 10);
    return p;
}

char *putPlain(char *p, const QString &s)
{
    for (const QChar ch : s)
        *p++ = char(ch.unicode());
    return p;
}
} // namespace

QByteArray journalLine(const ReadingRow &row)
{
    // One for every reading, so the usual line (ASCII texts, a time of
    // years 0 to 9999) is put together in one buffer; anything else takes
    // the general way, which gives the same bytes.
    const QDate &d = row.time.date;
    const QTime &t = row.time.time;
    const char16_t point = row.decimalPoint.unicode();
    qsizetype textBytes = 0;
    bool plain =
        d.isValid() && t.isValid() && d.year() >= 0 && d.year() <= 9999 && plainChar(point);
    for (const QString &text : row.texts) {
        plain = plain && plainAscii(text);
        textBytes += text.size();
    }
    if (!plain) {
        QByteArray p = QByteArray::number(row.serial) + '\t' + timeText(row.time) + '\t' +
                       escaped(QString(row.decimalPoint));
        for (const QString &text : row.texts)
            p += '\t' + escaped(text);
        return withCrc(p);
    }
    // serial, time, point, three texts, their tabs, the CRC and the newline.
    QByteArray out(qsizetype(11 + 1 + 19 + 1 + 1 + 3 + 1 + 8 + 1) + textBytes, Qt::Uninitialized);
    char *const begin = out.data();
    char *p = putNumber(begin, row.serial);
    *p++ = '\t';
    const int year = d.year();
    p = putTwo(p, year / 100);
    p = putTwo(p, year % 100);
    *p++ = '-';
    p = putTwo(p, d.month());
    *p++ = '-';
    p = putTwo(p, d.day());
    *p++ = 'T';
    p = putTwo(p, t.hour());
    *p++ = ':';
    p = putTwo(p, t.minute());
    *p++ = ':';
    p = putTwo(p, t.second());
    *p++ = '\t';
    *p++ = char(point);
    for (const QString &text : row.texts) {
        *p++ = '\t';
        p = putPlain(p, text);
    }
    const quint32 crc = crc32(QByteArrayView(begin, p - begin));
    *p++ = '\t';
    static constexpr char Hex[] = "0123456789ABCDEF";
    for (int shift = 28; shift >= 0; shift -= 4)
        *p++ = Hex[(crc >> shift) & 0xF];
    *p++ = '\n';
    out.truncate(p - begin);
    return out;
}

QByteArray journalCommitLine(const JournalCommit &c)
{
    return withCrc(CommitTag + '\t' + escaped(c.workbook) + '\t' + QByteArray::number(c.device) +
                   '\t' + QByteArray::number(c.inode) + '\t' + QByteArray::number(c.size));
}

QByteArray journalDoneLine()
{
    return withCrc(DoneTag);
}

JournalReader::JournalReader(RowSink sink, JournalBounds bounds)
    : m_sink(std::move(sink)), m_bounds(bounds)
{
    m_line.reserve(qMin<qsizetype>(m_bounds.lineBytes, 256));
}

bool JournalReader::feed(QByteArrayView bytes)
{
    if (m_stopped)
        return false;
    m_any = m_any || !bytes.isEmpty();
    while (!bytes.isEmpty()) {
        if (m_taken >= m_bounds.bytes() || m_lines >= m_bounds.lines) {
            stop(true);
            return false;
        }
        const qsizetype room = qsizetype(qMin<qint64>(bytes.size(), m_bounds.bytes() - m_taken));
        const qsizetype nl = bytes.first(room).indexOf('\n');
        const qsizetype part = nl < 0 ? room : nl;
        if (!m_tooLong) {
            if (m_line.size() + part > m_bounds.lineBytes) {
                // Skipped up to its end without being kept; a header that
                // long ends the reading at once.
                m_tooLong = true;
                m_line.clear();
                if (m_lines == 0) {
                    takeLine({}, true);
                    return false;
                }
            } else {
                m_line.append(bytes.first(part));
            }
        }
        m_taken += part;
        bytes = bytes.sliced(part);
        if (nl < 0)
            continue;
        ++m_taken;
        bytes = bytes.sliced(1);
        takeLine(m_line, m_tooLong);
        m_line.clear();
        m_tooLong = false;
        if (m_stopped)
            return false;
    }
    return true;
}

void JournalReader::takeLine(QByteArrayView line, bool tooLong)
{
    ++m_lines;
    if (m_lines == 1) {
        if (tooLong || !parseHeader(line, &m_result.stamp)) {
            m_result.stamp.clear();
            m_result.error = QStringLiteral("not a journal header");
            m_stopped = true;
            return;
        }
        m_result.ok = true;
        return;
    }
    // A line that does not check out is damaged unless it turns out to be
    // the last one, which the end of the process may have cut short.
    if (m_lastFailed)
        ++m_result.damagedLines;
    m_lastFailed = false;
    if (tooLong) {
        // Complete, so not cut short: the recorder never writes such a line.
        ++m_result.damagedLines;
        return;
    }
    if (parseMark(line, &m_result))
        return;
    ReadingRow row;
    m_lastFailed = !parseRow(line, &row) || row.serial <= m_lastSerial;
    if (m_lastFailed)
        return;
    m_lastSerial = row.serial;
    ++m_result.rowCount;
    if (m_sink)
        m_sink(std::move(row));
    else
        m_result.rows.push_back(std::move(row));
}

void JournalReader::stop(bool pastBounds)
{
    m_stopped = true;
    m_result.pastBounds = pastBounds && m_result.ok;
    if (m_result.pastBounds && m_lastFailed) {
        // Lines followed it, so it was not the last.
        ++m_result.damagedLines;
        m_lastFailed = false;
    }
}

JournalContents JournalReader::finish()
{
    if (!m_stopped) {
        // Whatever follows the last newline was cut short by the end of the
        // process.
        const bool cutTail = !m_line.isEmpty() || m_tooLong;
        if (m_lines == 0) {
            m_result.error = m_any ? QStringLiteral("no complete line") : QStringLiteral("empty");
        } else {
            if (m_lastFailed && cutTail)
                ++m_result.damagedLines;
            m_result.droppedTail = m_lastFailed || cutTail;
        }
        m_stopped = true;
    }
    m_line.clear();
    m_line.squeeze();
    return std::move(m_result);
}

JournalContents parseJournal(const QByteArray &bytes, const JournalBounds &bounds)
{
    JournalReader reader({}, bounds);
    reader.feed(bytes);
    return reader.finish();
}

QString journalFileName(const QString &stamp, int n)
{
    return u'.' + stamp + (n > 1 ? QStringLiteral(" (%1)").arg(n) : QString()) +
           QStringLiteral(".journal");
}

bool isJournalFileName(const QString &name)
{
    return name.size() > 9 && name.startsWith(u'.') && name.endsWith(QLatin1String(".journal"));
}

QString freeBookName(const QString &folder, const QString &base, const QString &taken)
{
    QString name = base;
    for (int n = 2; name == taken || QFileInfo::exists(numberedPath(folder, base, n - 1)) ||
                    QFileInfo::exists(QDir(folder).filePath(journalFileName(name)));
         ++n)
        name = base + QStringLiteral(" (%1)").arg(n);
    return name;
}
