#include "protocol/core/modbus.h"

// One byte's eight shifts of the CRC register, kept as its two halves.
static void crcShift(uint8_t &high, uint8_t &low)
{
    for (int bit = 0; bit < 8; ++bit) {
        const bool carry = (low & 0x01) != 0;
        low = static_cast<uint8_t>((low >> 1) | ((high & 0x01) << 7));
        high = static_cast<uint8_t>(high >> 1);
        if (carry) {
            high ^= 0xA0;
            low ^= 0x01;
        }
    }
}

QByteArray AppendCRC(const QByteArray &data, uint8_t lastIndex)
{
    const int count = int(lastIndex) + 1; // int, so that 255 does not wrap
    QByteArray out(count + 2, '\0');
    uint8_t high = 0xFF;
    uint8_t low = 0xFF;
    for (int i = 0; i < count; ++i) {
        // A caller that passes too few bytes gets zeros rather than a read
        // past the end.
        const auto byte = i < data.size() ? static_cast<uint8_t>(data[i]) : uint8_t(0);
        out[i] = static_cast<char>(byte);
        low ^= byte;
        crcShift(high, low);
    }
    out[count] = static_cast<char>(low);
    out[count + 1] = static_cast<char>(high);
    return out;
}

static QByteArray sixBytes(uint8_t b0, uint8_t b1, uint8_t b5)
{
    QByteArray frame(6, '\0');
    frame[0] = static_cast<char>(b0);
    frame[1] = static_cast<char>(b1);
    frame[5] = static_cast<char>(b5);
    return frame;
}

QByteArray PollRequest(uint8_t address)
{
    return AppendCRC(sixBytes(address, 0x03, 0x05), 5);
}

QByteArray AddressChangeRequest(uint8_t newAddress)
{
    return AddressWriteRequest(0x00, newAddress);
}

QByteArray AddressWriteRequest(uint8_t address, uint8_t newAddress)
{
    return AppendCRC(sixBytes(address, 0x06, newAddress), 5);
}

std::optional<uint8_t> parseAddressText(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    int value = 0;
    for (QChar c : t) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        value = value * 10 + (c.unicode() - '0');
        if (value > 255)
            return std::nullopt;
    }
    return static_cast<uint8_t>(value);
}

static bool isReadReplyLength(qsizetype n)
{
    return n == 63 || n == 51 || n == 45 || n == 21;
}

static int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

std::optional<QByteArray> bytesFromHexText(const QString &hex)
{
    if (hex.size() % 3 != 0)
        return std::nullopt;
    QByteArray bytes;
    bytes.reserve(hex.size() / 3);
    for (qsizetype at = 0; at < hex.size(); at += 3) {
        const int high = hexDigit(hex.at(at));
        const int low = hexDigit(hex.at(at + 1));
        if (high < 0 || low < 0 || hex.at(at + 2) != QLatin1Char(' '))
            return std::nullopt;
        bytes.append(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

bool crcMatches(QByteArrayView frame)
{
    if (frame.size() < 3)
        return false;
    // The same CRC as AppendCRC, on the bytes in place: a reply is checked
    // on every exchange, so without a copy.
    uint8_t high = 0xFF;
    uint8_t low = 0xFF;
    const qsizetype count = frame.size() - 2;
    for (qsizetype i = 0; i < count; ++i) {
        low ^= static_cast<uint8_t>(frame[i]);
        crcShift(high, low);
    }
    return static_cast<uint8_t>(frame[count]) == low &&
           static_cast<uint8_t>(frame[count + 1]) == high;
}

bool replyShapeMatches(QByteArrayView reply, uint8_t address, uint8_t function)
{
    const qsizetype n = reply.size();
    if (n != 7 && n != 15 && n != 17 && n != 21 && n != 8)
        return false;
    if (static_cast<uint8_t>(reply[0]) != address || static_cast<uint8_t>(reply[1]) != function)
        return false;
    if (function == 0x03) {
        const int count = static_cast<uint8_t>(reply[2]);
        return count % 2 == 0 && count == n - 5;
    }
    return true;
}

bool replyMatches(QByteArrayView reply, uint8_t address, uint8_t function)
{
    // A reply damaged on the line, or cut short to a length that happens to
    // be accepted, must not be decoded as a reading.
    return replyShapeMatches(reply, address, function) && crcMatches(reply);
}

bool replyAccepted(const QString &recvHex, const QString &sendHex)
{
    if (recvHex.left(5) != sendHex.left(5))
        return false;
    const auto bytes = bytesFromHexText(recvHex);
    return bytes && bytes->size() >= 2 &&
           replyMatches(*bytes, static_cast<uint8_t>(bytes->at(0)),
                        static_cast<uint8_t>(bytes->at(1)));
}

std::optional<MeterReading> decodePollReply(QByteArrayView reply, uint8_t address)
{
    if (!crcMatches(reply))
        return std::nullopt;
    return decodeCheckedPollReply(reply, address);
}

std::optional<MeterReading> decodeCheckedPollReply(QByteArrayView reply, uint8_t address)
{
    // The poll reads five registers; any other answer is not its reply.
    if (reply.size() != 15 || !replyShapeMatches(reply, address, 0x03))
        return std::nullopt;
    const auto reg = [&](int i) {
        return uint16_t((uint8_t(reply[3 + 2 * i]) << 8) | uint8_t(reply[4 + 2 * i]));
    };
    return MeterReading{reg(0), reg(1), reg(2)};
}

const QStringList &readingUnits()
{
    static const QStringList units{QStringLiteral("V"), QStringLiteral("mA"), QStringLiteral("W")};
    return units;
}

std::array<QString, 3> readingTexts(const std::array<uint16_t, 3> &registers, const QLocale &locale)
{
    // Three for every reading: the locale is asked for its decimal point
    // once, and each text is put together in one allocation, as
    // formatThousandths() and the unit would give it.
    const QString point = locale.decimalPoint();
    std::array<QString, 3> texts;
    for (size_t r = 0; r < 3; ++r) {
        const QString &unit = readingUnits()[qsizetype(r)];
        const int value = registers[r];
        QString &text = texts[r];
        text.reserve(2 + point.size() + 3 + unit.size());
        if (value >= 10000)
            text += QChar(u'0' + value / 10000);
        if (value >= 1000)
            text += QChar(u'0' + value / 1000 % 10);
        else
            text += u'0';
        text += point;
        text += QChar(u'0' + value / 100 % 10);
        text += QChar(u'0' + value / 10 % 10);
        text += QChar(u'0' + value % 10);
        text += unit;
    }
    return texts;
}

QString formatThousandths(int value, const QLocale &locale)
{
    if (value < 0)
        return QString::number(value / 1000) + locale.decimalPoint() +
               QStringLiteral("%1").arg(value % 1000, 3, 10, QLatin1Char('0'));
    // Every reading is shown and journaled: the three places by hand, not
    // through a format string.
    const int fraction = value % 1000;
    QString text = QString::number(value / 1000);
    text += locale.decimalPoint();
    text += QChar(u'0' + fraction / 100);
    text += QChar(u'0' + fraction / 10 % 10);
    text += QChar(u'0' + fraction % 10);
    return text;
}

std::optional<std::array<QString, 3>> decodeReadings(const QString &recvHex, const QLocale &locale)
{
    if (recvHex.size() < 5 || recvHex.at(4) != QLatin1Char('3') ||
        !isReadReplyLength(recvHex.size()))
        return std::nullopt;

    // Positions counted from 1 within the hex text, relative to 6r.
    static const std::array<int, 4> offsets = {10, 11, 13, 14};

    std::array<QString, 3> texts;
    int current = 0; // carried into any digit that cannot be read
    for (int r = 0; r < 3; ++r) {
        int v = 0;
        for (int pos : offsets) {
            const int index = 6 * r + pos - 1;
            if (index < recvHex.size()) {
                const int d = hexDigit(recvHex.at(index));
                if (d >= 0)
                    current = d;
            }
            v = v * 16 + current;
        }
        texts[size_t(r)] = formatThousandths(v, locale) + readingUnits()[r];
    }
    return texts;
}
