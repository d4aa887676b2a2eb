// The comm component's Settings text parser: everything it accepts is a
// usable line and reads the same when written out again, and every usable
// line, written with blanks and either case, is accepted as itself.
//
// Input: byte 0 chooses between the rest as text (even) and the rest as the
// fields of a usable line (odd).

#include "fuzz/fuzzcheck.h"
#include "serial/core/commsettings.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{

struct Parity {
    LineSettings::Parity parity;
    char upper, lower;
};
constexpr std::array<Parity, 5> Parities = {{{LineSettings::Parity::None, 'N', 'n'},
                                             {LineSettings::Parity::Odd, 'O', 'o'},
                                             {LineSettings::Parity::Even, 'E', 'e'},
                                             {LineSettings::Parity::Mark, 'M', 'm'},
                                             {LineSettings::Parity::Space, 'S', 's'}}};
constexpr std::array<LineSettings::DataBits, 4> DataBits = {
    LineSettings::DataBits::Five, LineSettings::DataBits::Six, LineSettings::DataBits::Seven,
    LineSettings::DataBits::Eight};
constexpr std::array<LineSettings::StopBits, 3> StopBits = {
    LineSettings::StopBits::One, LineSettings::StopBits::OneAndHalf, LineSettings::StopBits::Two};
// Paired with StopBits by index, so both arrays must keep the same order.
const std::array<QString, 3> StopTexts = {QStringLiteral("1"), QStringLiteral("1.5"),
                                          QStringLiteral("2")};

// Writes the plain form, with no blanks and the upper-case letter. The data bits are printed as
// the enumerator's own number.
QString written(const LineSettings &line)
{
    QChar letter;
    for (const Parity &p : Parities)
        if (p.parity == line.parity)
            letter = QLatin1Char(p.upper);
    QString stop;
    for (size_t i = 0; i < StopBits.size(); ++i)
        if (StopBits[i] == line.stopBits)
            stop = StopTexts[i];
    return QStringLiteral("%1,%2,%3,%4")
        .arg(line.baudRate)
        .arg(letter)
        .arg(int(line.dataBits))
        .arg(stop);
}

// Must hold before toLongLong() is trusted, since that would also take a sign such as "+9600".
// Empty text fails.
bool asciiDigits(const QString &s)
{
    for (QChar c : s)
        if (c < u'0' || c > u'9')
            return false;
    return !s.isEmpty();
}

void checkAccepted(const QString &text, const LineSettings &line)
{
    // What was accepted is what the text says, field by field.
    const QStringList fields = text.split(u',');
    FUZZ_CHECK_TEXT(fields.size() == 4, text);
    const QString baud = fields[0].trimmed();
    // Compared as 64 bits, so 4294976896 cannot pass for 9600 by wrapping. A number too long even
    // for that converts to 0, which the test for a positive rate rejects.
    FUZZ_CHECK_TEXT(asciiDigits(baud) && baud.toLongLong() == line.baudRate && line.baudRate > 0,
                    text);
    const QString parity = fields[1].trimmed();
    bool parityMatches = false;
    for (const Parity &p : Parities)
        parityMatches |= p.parity == line.parity &&
                         (parity == QLatin1Char(p.upper) || parity == QLatin1Char(p.lower));
    FUZZ_CHECK_TEXT(parityMatches, text);
    // Compared as text, so "08" fails here, although the rate may have leading zeros.
    FUZZ_CHECK_TEXT(fields[2].trimmed() == QString::number(int(line.dataBits)), text);
    bool stopMatches = false;
    for (size_t i = 0; i < StopBits.size(); ++i)
        stopMatches |= StopBits[i] == line.stopBits && fields[3].trimmed() == StopTexts[i];
    FUZZ_CHECK_TEXT(stopMatches, text);

    // A refusal breaks this too, as an empty optional never equals a line.
    FUZZ_CHECK_TEXT(parseCommSettings(written(line)) == line, text);
}

// Uses only the low two bits, so a caller can shift one byte along to make several choices.
QString blanks(uint8_t bits)
{
    static const std::array<QString, 4> choices = {QString(), QStringLiteral(" "),
                                                   QStringLiteral("\t"), QStringLiteral("  ")};
    return choices[bits & 3];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    if ((data[0] & 1) == 0) {
        const QString text =
            QString::fromUtf8(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
        if (const auto line = parseCommSettings(text))
            checkAccepted(text, *line);
        return 0;
    }

    // A usable line from the input's bytes.
    uint8_t f[8] = {};
    // Input shorter than eight bytes leaves the remaining fields zero, so any length makes a
    // usable line.
    std::memcpy(f, data + 1, qMin<size_t>(size - 1, sizeof f));
    uint32_t raw;
    std::memcpy(&raw, f, sizeof raw);
    LineSettings line;
    // The remainder is 0 to 2147483646, so adding 1 gives 1 to 2147483647: never zero, and never
    // past qint32.
    line.baudRate = qint32(raw % 2147483647u) + 1;
    const Parity &parity = Parities[f[4] % Parities.size()];
    line.parity = parity.parity;
    line.dataBits = DataBits[f[5] % DataBits.size()];
    line.stopBits = StopBits[f[6] % StopBits.size()];
    // Bits 0-1 choose the blanks before the rate, 2-3 those after it, 4-5 those before the letter
    // and 6-7 those after the data bits. Bit 6 also picks the letter's case, so a lower-case
    // letter always comes with one or two spaces after the data bits: 0x40 gives one.
    const uint8_t b = f[7];
    QString baud = QString::number(line.baudRate);
    if (data[0] & 2)
        baud = baud.rightJustified(10, u'0'); // leading zeros, still ten digits at most
    const QString text = blanks(b) + baud + blanks(b >> 2) + u',' + blanks(b >> 4) +
                         QLatin1Char((b & 0x40) ? parity.lower : parity.upper) + u',' +
                         QString::number(int(line.dataBits)) + blanks(b >> 6) + u',' +
                         StopTexts[size_t(f[6] % StopBits.size())];
    const auto parsed = parseCommSettings(text);
    FUZZ_CHECK_TEXT(parsed == line, text);
    // Runs the field checks on the built text too, so they are tested against blanks, zeros and
    // both cases on every odd input.
    checkAccepted(text, line);
    return 0;
}
