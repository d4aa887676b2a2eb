/*
 * Turns a comma-separated settings text into the values QSerialPort takes, or into nothing when a
 * field does not fit. The fields are read in order and the first one that fails ends the call, so
 * a caller never sees a half-filled result.
 */
#include "commsettings.h"

#include <QStringList>
#include <limits>

std::optional<LineSettings> parseCommSettings(const QString &text)
{
    const QStringList fields = text.split(QLatin1Char(','));
    // split keeps empty parts, so "9600,N,8," has four fields and is refused further down at its
    // empty stop field, while "9600,N,8" stops here.
    if (fields.size() != 4)
        return std::nullopt;

    LineSettings line;

    // Digits only: toInt alone would also take a sign or surrounding blanks.
    const QString baud = fields[0].trimmed();
    // The largest qint32, 2147483647, has ten digits; longer text is refused even when the extra
    // digits are leading zeros.
    if (baud.isEmpty() || baud.size() > 10)
        return std::nullopt;
    for (QChar c : baud) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    const qint64 rate = baud.toLongLong(&ok);
    // Ten digits can still be too much: 9999999999 fits a qint64 but not the qint32 it is cast to
    // below.
    if (!ok || rate <= 0 || rate > std::numeric_limits<qint32>::max())
        return std::nullopt;
    line.baudRate = static_cast<qint32>(rate);

    // ASCII case only: Unicode case rules would turn other letters into these.
    QString parity = fields[1].trimmed();
    if (parity.size() == 1 && parity[0].unicode() < 128)
        parity = parity.toUpper();
    if (parity == QLatin1String("N"))
        line.parity = QSerialPort::NoParity;
    else if (parity == QLatin1String("O"))
        line.parity = QSerialPort::OddParity;
    else if (parity == QLatin1String("E"))
        line.parity = QSerialPort::EvenParity;
    else if (parity == QLatin1String("M"))
        line.parity = QSerialPort::MarkParity;
    else if (parity == QLatin1String("S"))
        line.parity = QSerialPort::SpaceParity;
    else
        return std::nullopt;

    const QString data = fields[2].trimmed();
    if (data == QLatin1String("5"))
        line.dataBits = QSerialPort::Data5;
    else if (data == QLatin1String("6"))
        line.dataBits = QSerialPort::Data6;
    else if (data == QLatin1String("7"))
        line.dataBits = QSerialPort::Data7;
    else if (data == QLatin1String("8"))
        line.dataBits = QSerialPort::Data8;
    else
        return std::nullopt;

    const QString stop = fields[3].trimmed();
    if (stop == QLatin1String("1"))
        line.stopBits = QSerialPort::OneStop;
    else if (stop == QLatin1String("1.5"))
        line.stopBits = QSerialPort::OneAndHalfStop;
    else if (stop == QLatin1String("2"))
        line.stopBits = QSerialPort::TwoStop;
    else
        return std::nullopt;

    return line;
}
