/*
 * Turns command-line arguments and configuration file lines into calls of the take handlers in a
 * table of option rows, and holds the value parsers and text formatters that go with them.
 * readOptions walks the arguments in order; at the table's configuration option it fetches the
 * file through readSmallFile and hands the bytes to readConfigText, which calls the same handlers
 * line by line. Refusals travel back as text, an empty text meaning success, and the first one
 * stops the walk. Handlers run as the options are met, so those before a refused option have
 * already taken effect.
 */
#include "options/optiontable.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStringDecoder>
#ifndef Q_OS_WIN
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace
{

constexpr qint64 SecondMs = 1000;
constexpr qint64 MinuteMs = 60 * SecondMs;
constexpr qint64 HourMs = 60 * MinuteMs;

// The first matching row wins, and the result points into table.rows, so it holds only while that
// list is unchanged. The test for an empty shortName matters because an empty argument would
// otherwise match the first row without a short name.
const OptionRow *findRow(const OptionTable &table, const QString &name)
{
    for (const OptionRow &row : table.rows)
        if (name == row.name || (!row.shortName.isEmpty() && name == row.shortName))
            return &row;
    return nullptr;
}

// "--address" where a value was expected is the next option, not a value:
// "--port --address 1" must not take "--address" as the port.
bool looksLikeOption(const QString &arg)
{
    // A lone "-" counts as a value. A negative number such as "-5" counts as an option, so it has
    // to be given as "--name=-5".
    return arg.size() > 1 && arg.startsWith(u'-');
}

QString needs(const OptionRow &row)
{
    return QStringLiteral("option %1 needs %2").arg(row.name, row.needs);
}

// Runs the row's handler, which must be set: calling an empty std::function throws. The three
// texts go into one arg() call, so a "%2" inside the user's value is not replaced in turn.
QString take(const OptionRow &row, const QString &value)
{
    QString why = row.take(value);
    if (why.isEmpty() || row.ownMessages)
        return why;
    return QStringLiteral("invalid value '%1' for %2: %3").arg(value, row.name, why);
}

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

QString tooLarge(qint64 maxBytes)
{
    // The largest unit that divides the limit exactly is used, so nothing is rounded: 1048576
    // gives "1 MiB", 1572864 gives "1536 KiB" and 1500 gives "1500 bytes".
    constexpr qint64 KiB = 1024;
    if (maxBytes % (KiB * KiB) == 0)
        return QStringLiteral("larger than %1 MiB").arg(maxBytes / (KiB * KiB));
    if (maxBytes % KiB == 0)
        return QStringLiteral("larger than %1 KiB").arg(maxBytes / KiB);
    return QStringLiteral("larger than %1 bytes").arg(maxBytes);
}

} // namespace

QString readOptions(const OptionTable &table, const QStringList &args)
{
    bool configRead = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        QString name = arg;
        std::optional<QString> inlineValue;
        if (arg.startsWith(QLatin1String("--"))) {
            // The cut is at the first '=', so "--name=a=b" carries the value "a=b". Short names
            // are not split: "-h=1" is looked up whole.
            if (const qsizetype eq = arg.indexOf(u'='); eq >= 0) {
                name = arg.left(eq);
                inlineValue = arg.mid(eq + 1);
            }
        }
        const OptionRow *row = findRow(table, name);
        if (!row)
            return looksLikeOption(arg) ? QStringLiteral("unknown option '%1'").arg(name)
                                        : QStringLiteral("unexpected argument '%1'").arg(arg);
        QString value;
        // A switch consumes no further argument, and its handler gets the empty value.
        if (row->valueName.isEmpty()) {
            if (inlineValue)
                return QStringLiteral("option %1 takes no value").arg(name);
        } else if (inlineValue) {
            // A value after '=' skips the looksLikeOption test, which is what lets it begin with a
            // dash.
            value = *inlineValue;
        } else if (i + 1 < args.size() && !looksLikeOption(args[i + 1])) {
            // Moves i past the value, so that the loop does not read it as an option of its own.
            value = args[++i];
        } else if (i + 1 < args.size()) {
            return needs(*row) + QStringLiteral(" before '%1'").arg(args[i + 1]);
        }
        // Three cases end here: the option was the last argument, it was written "--name=", or the
        // next argument was an empty string.
        if (!row->valueName.isEmpty() && value.isEmpty())
            return needs(*row);

        // The configuration option is handled here and its row's take is not called. Comparing
        // row->name rather than the typed name also covers its short name.
        if (!table.configOption.isEmpty() && row->name == table.configOption) {
            if (configRead)
                return QStringLiteral("option %1 may be given once").arg(row->name);
            configRead = true;
            QString why;
            const auto text = readSmallFile(value, MaxConfigBytes, &why);
            if (!text)
                return QStringLiteral("option %1: cannot read '%2': %3").arg(row->name, value, why);
            // Read in place, so that later options on the command line win.
            if (QString refused = readConfigText(table, *text, value); !refused.isEmpty())
                return refused;
            continue;
        }
        if (QString refused = take(*row, value); !refused.isEmpty())
            return refused;
    }
    return {};
}

// Works through the bytes in a fixed order: line end and byte order mark off, control characters
// refused, UTF-8 decoded, then key and value cut out and checked against the table.
QString readConfigText(const OptionTable &table, const QByteArray &text, const QString &fileName)
{
    // Keyed by the row's name, so "port" and "--port" count as the same option. It lives for one
    // call, so an option in the file and again on the command line is no duplicate.
    QHash<QString, qsizetype> seen; // option -> the line that gave it
    // Splitting before decoding cuts no character in two, because the bytes of a multi-byte UTF-8
    // character are all 0x80 or above. A newline at the end of the file leaves one empty last
    // line, which is skipped as blank.
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype n = 0; n < lines.size(); ++n) {
        const QString at = QStringLiteral("%1:%2: ").arg(fileName).arg(n + 1);
        QByteArray raw = lines[n];
        // Takes off the '\r' of a CRLF line end. A '\r' elsewhere in the line is refused below as
        // a control character.
        if (raw.endsWith('\r'))
            raw.chop(1);
        if (n == 0 && raw.startsWith("\xEF\xBB\xBF"))
            raw.remove(0, 3);
        // A NUL would cut a path short where the system reads it, and other
        // control characters hide what the line says.
        for (const char c : raw) {
            // Where char is signed, a UTF-8 byte such as 0xC3 is -61 and would pass for a control
            // character; as uchar it is 195.
            const auto u = uchar(c);
            if ((u < 0x20 && c != '\t') || u == 0x7F)
                return at + QStringLiteral("a control character (0x%1) in the line")
                                .arg(u, 2, 16, QLatin1Char('0'));
        }
        // A new decoder for each line keeps its error state tied to that line, so the refusal
        // names the right one. hasError() means something only after the conversion to QString has
        // run.
        QStringDecoder utf8(QStringDecoder::Utf8);
        const QString line = utf8(raw);
        if (utf8.hasError())
            return at + QStringLiteral("the line is not UTF-8 text");

        qsizetype p = 0;
        const auto skipBlanks = [&] {
            while (p < line.size() && isBlank(line[p]))
                ++p;
        };
        skipBlanks();
        if (p == line.size() || line[p] == u'#')
            continue;
        const qsizetype keyStart = p;
        // The key ends at a blank or '=', not at '#': "port#1" is looked up whole and not cut to
        // "port".
        while (p < line.size() && !isBlank(line[p]) && line[p] != u'=')
            ++p;
        const QString key = line.mid(keyStart, p - keyStart);
        skipBlanks();
        // Records that a '=' was seen even if nothing follows it, so that a switch written "name
        // =" is refused while a bare "name" is accepted.
        bool valueGiven = false;
        if (p < line.size() && line[p] == u'=') {
            ++p;
            valueGiven = true;
            skipBlanks();
        }
        // A comment may follow the value after a blank.
        qsizetype end = p;
        // The character before '#' decides: "key = a#b # note" gives "a#b", "key=#x" gives "#x",
        // and "key = #x" gives an empty value because a blank precedes the '#'.
        while (end < line.size() && !(line[end] == u'#' && end > 0 && isBlank(line[end - 1])))
            ++end;
        while (end > p && isBlank(line[end - 1]))
            --end;
        const QString value = line.mid(p, end - p);
        valueGiven = valueGiven || !value.isEmpty();

        if (key.isEmpty())
            return at + QStringLiteral("no option name before '='");
        const QString name = key.startsWith(QLatin1String("--")) ? key : QStringLiteral("--") + key;
        // Short names are not taken from a file: a key with a single dash gets no row and is
        // refused as unknown.
        const OptionRow *row = key.startsWith(u'-') && !key.startsWith(QLatin1String("--"))
                                   ? nullptr
                                   : findRow(table, name);
        // Asked for help or the version, a service would print it and stop
        // as if it had run.
        if (name == QLatin1String("--help") || name == QLatin1String("--version") ||
            (row && (row->commandLineOnly || row->name == table.configOption)))
            return at + QStringLiteral("'%1' is not a configuration key: it is an option of the "
                                       "command line only")
                            .arg(key);
        if (!row)
            return at + QStringLiteral("unknown option '%1'").arg(key);
        if (const auto first = seen.constFind(row->name); first != seen.constEnd())
            return at +
                   QStringLiteral("'%1' is given twice (first on line %2)").arg(key).arg(*first);
        seen.insert(row->name, n + 1);
        if (row->valueName.isEmpty()) {
            if (valueGiven)
                return at + QStringLiteral("option %1 takes no value").arg(row->name);
        } else if (value.isEmpty()) {
            return at + needs(*row);
        }
        // For a switch the value is empty at this point, as on the command line, so a handler sees
        // no difference between the two sources.
        if (const QString refused = take(*row, value); !refused.isEmpty())
            return at + refused;
    }
    return {};
}

#ifdef Q_OS_WIN
std::optional<QByteArray> readSmallFile(const QString &path, qint64 maxBytes, QString *error)
{
    // error is written without a null test, so the caller must pass a valid pointer. It stays
    // untouched on success.
    const auto fail = [&](const QString &why) -> std::optional<QByteArray> {
        *error = why;
        return std::nullopt;
    };
    // Windows keeps FIFOs and devices out of the file system's folders.
    const QFileInfo info(path);
    if (!info.exists())
        return fail(QStringLiteral("No such file or directory"));
    if (info.isDir())
        return fail(QStringLiteral("not a regular file but a folder"));
    if (info.size() > maxBytes)
        return fail(tooLarge(maxBytes));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(file.errorString());
    // One byte more than allowed tells a file that has grown since.
    QByteArray content = file.read(maxBytes + 1);
    // With a limit of 10 up to 11 bytes are asked for, so a result of 11 shows that the file is
    // too large without reading the rest.
    if (content.size() > maxBytes)
        return fail(tooLarge(maxBytes));
    return content;
}
#else
// Checks the path with stat, opens it, checks the open descriptor again with fstat, then reads up
// to one byte past the limit. Each return after the open has to close fd first.
std::optional<QByteArray> readSmallFile(const QString &path, qint64 maxBytes, QString *error)
{
    const auto fail = [&](const QString &why) -> std::optional<QByteArray> {
        *error = why;
        return std::nullopt;
    };
    const QByteArray name = QFile::encodeName(path);
    // The type is checked before opening: opening a FIFO waits for a writer
    // that may never come.
    struct stat st {
    };
    // stat follows symbolic links, so a link to a regular file is accepted and judged by its
    // target.
    if (::stat(name.constData(), &st) != 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISREG(st.st_mode))
        return fail(QStringLiteral("not a regular file but ") + fileKindText(st.st_mode));
    if (st.st_size > maxBytes)
        return fail(tooLarge(maxBytes));
    // Non-blocking in case it has turned into a FIFO since.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    // fstat looks at the file actually opened, while the path may have come to name something else
    // since stat.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(QStringLiteral("not a regular file but ") + fileKindText(st.st_mode));
    }
    // One byte more than allowed tells a file that has grown since.
    QByteArray content(qsizetype(maxBytes) + 1, Qt::Uninitialized);
    qsizetype got = 0;
    // read may deliver less than was asked for, so the loop goes on until the end of the file or a
    // full buffer. A full buffer means maxBytes + 1 bytes, which is refused below.
    while (got < content.size()) {
        const ssize_t n = ::read(fd, content.data() + got, size_t(content.size() - got));
        // A signal interrupted the call before any data came; this is no error of the file, so the
        // read is repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close may change errno, so it is saved before the descriptor is released.
            const int e = errno;
            ::close(fd);
            return fail(QString::fromLocal8Bit(std::strerror(e)));
        }
        if (n == 0)
            break;
        got += n;
    }
    ::close(fd);
    if (got > maxBytes)
        return fail(tooLarge(maxBytes));
    // The buffer was created uninitialized at full size; this cuts off the part that read did not
    // fill.
    content.truncate(got);
    return content;
}
#endif

// Builds one block per row with a help text: the label padded to the text column, then the words
// added one by one. Lengths are counted in QChar units.
QString optionHelp(const QList<OptionRow> &rows)
{
    constexpr int Indent = 22;
    constexpr int Width = 78;
    QString out;
    for (const OptionRow &row : rows) {
        if (row.help.isEmpty())
            continue;
        QString line = QStringLiteral("  ");
        if (!row.shortName.isEmpty())
            line += row.shortName + QStringLiteral(", ");
        line += row.name;
        if (!row.valueName.isEmpty())
            line += u' ' + row.valueName;
        // At least two blanks before the text, or the text starts below.
        if (line.size() > Indent - 2) {
            out += line + u'\n';
            line.clear();
        }
        line = line.leftJustified(Indent);
        for (const QString &word : row.help.split(u' ', Qt::SkipEmptyParts)) {
            // A line longer than Indent already holds a word of the text. At 70 characters a word
            // of 7 still fits (70 + 1 + 7 = 78) and one of 8 wraps. A word too long for the column
            // is not broken but runs past Width.
            if (line.size() > Indent && line.size() + 1 + word.size() > Width) {
                out += line + u'\n';
                line = QString(Indent, u' ');
            }
            if (line.size() > Indent)
                line += u' ';
            line += word;
        }
        out += line + u'\n';
    }
    // A no-break space holds an example together over the wrapping.
    return out.replace(QChar(0x00A0), u' ');
}

std::optional<qint64> wholeNumber(const QString &text, qint64 max)
{
    // Fifteen digits stay far below the qint64 limit of about 9.2e18, so the sum below cannot
    // overflow. Leading zeros count toward the fifteen.
    if (text.isEmpty() || text.size() > 15)
        return std::nullopt;
    qint64 v = 0;
    for (QChar c : text) {
        // Compares with ASCII digits, so signs, blanks and the digits of other scripts are
        // refused.
        if (c < u'0' || c > u'9')
            return std::nullopt;
        v = v * 10 + (c.unicode() - '0');
    }
    if (v > max)
        return std::nullopt;
    return v;
}

// Computes in integers throughout, with no floating-point rounding. For "1.5s" the scale is 1000,
// the whole part 1 and the fraction 500000000 billionths: 1 * 1000 + 500000000 * 1000 / 1000000000
// = 1500.
std::optional<qint64> parseDurationMs(const QString &text)
{
    constexpr qint64 MaxMs = 24 * HourMs;
    QString t = text;
    qint64 scale = 1;
    // "ms" has to be tested before "s", or "500ms" would lose its "s" and leave "500m", which is
    // no number.
    if (t.endsWith(QLatin1String("ms"))) {
        t.chop(2);
    } else if (t.endsWith(u's')) {
        t.chop(1);
        scale = SecondMs;
    } else if (t.endsWith(u'm')) {
        t.chop(1);
        scale = MinuteMs;
    } else if (t.endsWith(u'h')) {
        t.chop(1);
        scale = HourMs;
    }
    const qsizetype point = t.indexOf(u'.');
    const QString whole = point < 0 ? t : t.left(point);
    const QString fraction = point < 0 ? QString() : t.mid(point + 1);
    const auto w = wholeNumber(whole, MaxMs);
    // Digits are needed on both sides of a point, so ".5s" and "1." are refused. A second point
    // lands in the fraction and fails as a non-digit there.
    if (!w || (point >= 0 && fraction.isEmpty()) || fraction.size() > 9)
        return std::nullopt;
    // The fraction in units of 1e-9, so that "1.5s" is 1500 ms exactly.
    qint64 nanos = 0;
    if (!fraction.isEmpty()) {
        const auto f = wholeNumber(fraction, 999999999);
        if (!f)
            return std::nullopt;
        nanos = *f;
        // Pads the fraction to nine digits, so that its leading zeros count: "5" becomes
        // 500000000, but "05" becomes 50000000.
        for (qsizetype k = fraction.size(); k < 9; ++k)
            nanos *= 10;
    }
    if (*w > MaxMs / scale)
        return std::nullopt;
    const qint64 fractionScaled = nanos * scale; // < 1e9 * 3.6e6: fits
    // "0.0005s" is half a millisecond: 500000 * 1000 leaves a remainder of 500000000, so it is
    // refused rather than rounded.
    if (fractionScaled % 1000000000 != 0)
        return std::nullopt; // not a whole number of milliseconds
    const qint64 ms = *w * scale + fractionScaled / 1000000000;
    // The fraction can still carry the sum over the limit: "24.5h" passes the check of the whole
    // part, as 24 is allowed, but comes to 88200000 ms.
    if (ms > MaxMs)
        return std::nullopt;
    return ms;
}

// Uses the largest unit that divides ms exactly: 5400000 is no whole number of hours and gives
// "90m", and 1500 gives "1500ms". Zero is divisible by all the units, so the tests for ms > 0 send
// it to "0ms".
QString durationText(qint64 ms)
{
    if (ms > 0 && ms % HourMs == 0)
        return QString::number(ms / HourMs) + u'h';
    if (ms > 0 && ms % MinuteMs == 0)
        return QString::number(ms / MinuteMs) + u'm';
    if (ms > 0 && ms % SecondMs == 0)
        return QString::number(ms / SecondMs) + u's';
    return QString::number(ms) + QStringLiteral("ms");
}

std::optional<QList<int>> parseAddressList(const QString &text, int maxAddress, QString *error)
{
    const auto fail = [&](const QString &why) -> std::optional<QList<int>> {
        *error = why;
        return std::nullopt;
    };
    QList<int> out;
    if (text.trimmed().isEmpty())
        return fail(QStringLiteral("the address list is empty"));
    for (const QString &rawPart : text.split(u',')) {
        const QString part = rawPart.trimmed();
        // A single address is treated as a range with equal ends. "-5" leaves the first end empty
        // and "1-2-3" leaves "2-3" as the last, and wholeNumber refuses both.
        const qsizetype dash = part.indexOf(u'-');
        const QString first = dash < 0 ? part : part.left(dash).trimmed();
        const QString last = dash < 0 ? part : part.mid(dash + 1).trimmed();
        // The cap keeps the later conversions to int in range. A number above it is reported as
        // not an address, one below it but over maxAddress as outside the range.
        const auto a = wholeNumber(first, 100000);
        const auto b = wholeNumber(last, 100000);
        if (!a || !b)
            return fail(QStringLiteral("'%1' is not an address or a range such as 5-8").arg(part));
        // Checking the two ends is enough, since the numbers between them lie within the same
        // limits.
        for (const qint64 n : {*a, *b})
            if (n < 1 || n > maxAddress)
                return fail(QStringLiteral("address %1 is outside 1..%2").arg(n).arg(maxAddress));
        if (*b < *a)
            return fail(QStringLiteral("range '%1' runs backwards").arg(part));
        for (qint64 n = *a; n <= *b; ++n) {
            // Catches overlaps between ranges as well as plain repeats: "1-3,2" is refused at the
            // second 2.
            if (out.contains(int(n)))
                return fail(QStringLiteral("address %1 is given twice").arg(n));
            out << int(n);
        }
    }
    return out;
}

QString numberListText(std::span<const int> numbers, QStringView separator)
{
    QString out;
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0)
            out += separator;
        out += QString::number(numbers[i]);
    }
    return out;
}

// Collapses runs that rise by one, in the order given and without sorting: 3,2,1 stays "3,2,1".
QString addressListText(const QList<int> &addresses)
{
    QStringList parts;
    for (qsizetype i = 0; i < addresses.size();) {
        qsizetype j = i;
        while (j + 1 < addresses.size() && addresses[j + 1] == addresses[j] + 1)
            ++j;
        // i and j are the first and last index of the run, so a dash needs at least three
        // addresses: 1,2,5,6,7,8 becomes "1,2,5-8".
        if (j - i >= 2)
            parts << QStringLiteral("%1-%2").arg(addresses[i]).arg(addresses[j]);
        else
            for (qsizetype k = i; k <= j; ++k)
                parts << QString::number(addresses[k]);
        i = j + 1;
    }
    return parts.join(u',');
}

#ifndef Q_OS_WIN
// A regular file matches none of these tests and would also give "no file", so callers should test
// S_ISREG first.
QString fileKindText(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISLNK(mode))
        return QStringLiteral("a symbolic link");
    if (S_ISCHR(mode))
        return QStringLiteral("a character device");
    if (S_ISBLK(mode))
        return QStringLiteral("a block device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("no file");
}
#endif
