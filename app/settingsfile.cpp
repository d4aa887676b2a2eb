/*
 * Turns a two-line settings text, port number first and baud rate second, into values and back.
 * Reading keeps both lines as text, and portIndexFromLine later makes a zero-based index of the
 * port line by way of leadingNumber. Writing takes the port number and the baud text and puts them
 * into the file through QSaveFile. Missing or short content is no error: the baud rate falls back
 * to DefaultBaud.
 */
#include "settingsfile.h"

#include <QFile>
#include <QSaveFile>
#include <cmath>

namespace
{
// Two honest lines are a few bytes; anything beyond this is not a settings file.
constexpr qint64 MaxBytesRead = 4096;

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}
} // namespace

PortSettingsFile parsePortSettings(const QByteArray &content)
{
    PortSettingsFile result;
    result.existed = true;
    result.baudLine = DefaultBaud;

    QList<QByteArray> lines;
    qsizetype start = 0;
    // Lines after the second are ignored. A last line without a line feed still counts, so "4"
    // gives a port line and leaves the default baud rate.
    while (start < content.size() && lines.size() < 2) {
        qsizetype end = content.indexOf('\n', start);
        if (end < 0)
            end = content.size();
        QByteArray line = content.mid(start, end - start);
        // One carriage return is dropped, so CRLF and LF files read alike.
        if (line.endsWith('\r'))
            line.chop(1);
        lines.append(line);
        start = end + 1;
    }
    if (lines.size() > 0)
        result.portLine = QString::fromLocal8Bit(lines[0]);
    if (lines.size() > 1)
        result.baudLine = QString::fromLocal8Bit(lines[1]);
    return result;
}

PortSettingsFile readPortSettings(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        PortSettingsFile missing;
        missing.baudLine = DefaultBaud;
        return missing;
    }
    return parsePortSettings(file.read(MaxBytesRead));
}

// Reads the number a text begins with and ignores what follows: "3x" gives 3. Blanks are skipped
// even between digits, so "1 2" gives 12, and "1d2" gives 100 because d also marks an exponent.
// Text without a digit, or a value too large for a double, gives 0.
double leadingNumber(const QString &text)
{
    // Collect sign, digits, one decimal point and an exponent, skipping blanks.
    QString digits;
    bool seenDigit = false, seenPoint = false, seenExp = false, expDigit = false;
    for (QChar c : text) {
        if (isBlank(c))
            continue;
        // isDigit() also accepts the digits of other scripts; the limit keeps ASCII ones only.
        if (c.isDigit() && c.unicode() < 128) {
            digits += c;
            (seenExp ? expDigit : seenDigit) = true;
        } else if ((c == u'+' || c == u'-') &&
                   (digits.isEmpty() || (seenExp && digits.back().toUpper() == u'E'))) {
            digits += c;
        } else if (c == u'.' && !seenPoint && !seenExp) {
            digits += c;
            seenPoint = true;
        } else if ((c == u'e' || c == u'E' || c == u'd' || c == u'D') && seenDigit && !seenExp) {
            digits += u'E';
            seenExp = true;
        } else {
            break;
        }
    }
    if (!seenDigit)
        return 0.0;
    if (seenExp && !expDigit) {
        // A dangling exponent marker does not continue the number.
        while (!digits.isEmpty() && !digits.back().isDigit())
            digits.chop(1);
    }
    bool ok = false;
    const double value = digits.toDouble(&ok);
    return ok && std::isfinite(value) ? value : 0.0;
}

std::optional<int16_t> portIndexFromLine(const QString &line)
{
    // "3" gives index 2, while "0" and text without a number give -1 and so no port.
    const double p = std::nearbyint(leadingNumber(line) - 1.0); // rounds half to even
    if (!(p >= -32768.0 && p <= 32767.0))
        return std::nullopt;
    if (p < 0 || p > 8)
        return std::nullopt;
    return static_cast<int16_t>(p);
}

// Takes the port number as the file shows it, not the index portIndexFromLine returns: 3 and
// "9600" give "3\r\n9600\r\n".
QByteArray formatPortSettings(int portNumber, const QString &baud)
{
    return QByteArray::number(portNumber) + "\r\n" + baud.toLocal8Bit() + "\r\n";
}

bool writePortSettings(const QString &path, int portNumber, const QString &baud)
{
    QSaveFile file(path);
    // Where no temporary file can be made beside the target, QSaveFile then writes the target in
    // place.
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray content = formatPortSettings(portNumber, baud);
    if (file.write(content) != content.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}
