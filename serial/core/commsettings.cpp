/*
 * Checks baud rates against a fixed list and parses a settings text into the enums of
 * LineSettings. The two are independent: the parser takes any positive rate that fits a qint32, so
 * 12345 parses although isLineBaud refuses it. A caller that needs a listed rate has to ask
 * isLineBaud as well.
 */
#include "serial/core/commsettings.h"

#include <QStringList>
#include <algorithm>
#include <limits>

bool isLineBaud(int baud)
{
    return std::find(LineBauds.begin(), LineBauds.end(), baud) != LineBauds.end();
}

std::optional<LineSettings> parseCommSettings(const QString &text)
{
    const QStringList fields = text.split(QLatin1Char(','));
    if (fields.size() != 4)
        return std::nullopt;

    LineSettings line;

    // Digits only: toInt alone would also take a sign or surrounding blanks.
    const QString baud = fields[0].trimmed();
    // Ten digits are enough for the largest qint32, 2147483647, and ten digits cannot overflow the
    // qint64 used below.
    if (baud.isEmpty() || baud.size() > 10)
        return std::nullopt;
    for (QChar c : baud) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    const qint64 rate = baud.toLongLong(&ok);
    // The range is checked on the wide value, before the cast: 2147483648 would no longer fit a
    // qint32.
    if (!ok || rate <= 0 || rate > std::numeric_limits<qint32>::max())
        return std::nullopt;
    line.baudRate = static_cast<qint32>(rate);

    // ASCII case only: Unicode case rules would turn other letters into these.
    QString parity = fields[1].trimmed();
    // The long s, U+017F, would become a plain S in toUpper; kept out by the limit of 128, it
    // matches no letter below.
    if (parity.size() == 1 && parity[0].unicode() < 128)
        parity = parity.toUpper();
    if (parity == QLatin1String("N"))
        line.parity = LineSettings::Parity::None;
    else if (parity == QLatin1String("O"))
        line.parity = LineSettings::Parity::Odd;
    else if (parity == QLatin1String("E"))
        line.parity = LineSettings::Parity::Even;
    else if (parity == QLatin1String("M"))
        line.parity = LineSettings::Parity::Mark;
    else if (parity == QLatin1String("S"))
        line.parity = LineSettings::Parity::Space;
    else
        return std::nullopt;

    // Matched as text, so "08" is refused, not read as 8.
    const QString data = fields[2].trimmed();
    if (data == QLatin1String("5"))
        line.dataBits = LineSettings::DataBits::Five;
    else if (data == QLatin1String("6"))
        line.dataBits = LineSettings::DataBits::Six;
    else if (data == QLatin1String("7"))
        line.dataBits = LineSettings::DataBits::Seven;
    else if (data == QLatin1String("8"))
        line.dataBits = LineSettings::DataBits::Eight;
    else
        return std::nullopt;

    const QString stop = fields[3].trimmed();
    if (stop == QLatin1String("1"))
        line.stopBits = LineSettings::StopBits::One;
    else if (stop == QLatin1String("1.5"))
        line.stopBits = LineSettings::StopBits::OneAndHalf;
    else if (stop == QLatin1String("2"))
        line.stopBits = LineSettings::StopBits::Two;
    else
        return std::nullopt;

    return line;
}
