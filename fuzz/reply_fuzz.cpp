// The reply check and the reading decoder over whatever a line can leave in
// RecvHex: well-formed hex text of any bytes, correct replies to the request,
// and raw text that is no hex text at all. Nothing whose CRC fails passes.
//
// Input: byte 0 chooses how RecvHex is made, which request SendHex holds and
// the locale; byte 1 is the module address; the rest is the payload.

#include "fuzz/fuzzcheck.h"
#include "protocol/core/modbus.h"
#include "serial/core/hextext.h"

#include <QByteArray>
#include <QLocale>
#include <QString>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace
{

bool isReadReplySize(qsizetype n)
{
    return n == 21 || n == 45 || n == 51 || n == 63;
}

// The digit rule once more, built a different way: first the twelve digit
// places with every unreadable one filled from the place before it, then
// each register's four places read as one hexadecimal number.
std::array<int, 3> expectedValues(const QString &text)
{
    QString places;
    QChar last = u'0';
    for (int r = 0; r < 3; ++r) {
        for (int offset : {10, 11, 13, 14}) {
            const qsizetype at = 6 * r + offset - 1;
            if (at < text.size()) {
                const QChar c = text.at(at);
                if ((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))
                    last = c;
            }
            places += last;
        }
    }
    std::array<int, 3> values{};
    for (int r = 0; r < 3; ++r) {
        bool ok = false;
        values[size_t(r)] = places.mid(4 * r, 4).toInt(&ok, 16);
        FUZZ_CHECK(ok);
    }
    return values;
}

// "12.345V" back to 12345, or -1 when the text is not of that shape.
int shownThousandths(const QString &text, const QString &point, const QString &unit)
{
    if (!text.endsWith(unit))
        return -1;
    const QString number = text.chopped(unit.size());
    const qsizetype at = number.indexOf(point);
    if (at < 1 || number.size() != at + point.size() + 3)
        return -1;
    const QString whole = number.left(at);
    const QString fraction = number.mid(at + point.size());
    for (const QString &part : {whole, fraction})
        for (QChar c : part)
            if (c < u'0' || c > u'9')
                return -1;
    if (whole.size() > 1 && whole.startsWith(u'0'))
        return -1;
    return whole.toInt() * 1000 + fraction.toInt();
}

// CRC-16/MODBUS over all but the last two bytes, compared with them; built
// byte-wide rather than with the two half registers of AppendCRC.
bool crcHolds(const QByteArray &frame)
{
    if (frame.size() < 3)
        return false;
    uint16_t crc = 0xFFFF;
    for (qsizetype i = 0; i + 2 < frame.size(); ++i) {
        crc ^= uint8_t(frame[i]);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    }
    return uint8_t(frame[frame.size() - 2]) == (crc & 0xFF) &&
           uint8_t(frame[frame.size() - 1]) == (crc >> 8);
}

// A correct reply of `count` registers from `address`, the registers taken
// from the payload.
QByteArray replyFrame(uint8_t address, int count, const QByteArray &payload)
{
    QByteArray frame;
    frame.append(char(address)).append(char(3)).append(char(2 * count));
    frame.append(payload.left(2 * count).leftJustified(2 * count, '\0'));
    return AppendCRC(frame, uint8_t(frame.size() - 1));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static const std::array<QLocale, 3> locales = {QLocale::c(),
                                                   QLocale(QLocale::German, QLocale::Germany),
                                                   QLocale(QLocale::Arabic, QLocale::Egypt)};

    const uint8_t mode = data[0];
    const uint8_t address = data[1];
    const QByteArray payload(reinterpret_cast<const char *>(data + 2), qsizetype(size - 2));
    const QLocale &locale = locales[size_t((mode >> 4) % 3)];

    QString sendHex;
    switch ((mode >> 2) & 3) {
    case 0:
    case 3:
        sendHex = hexText(PollRequest(address));
        break;
    case 1:
        sendHex = hexText(AddressChangeRequest(address));
        break;
    case 2: // a refused attempt leaves SendHex empty
        break;
    }

    QByteArray bytes; // what the line carried, when RecvHex is its hex text
    QString recvHex;
    bool wellFormed = true;
    switch (mode & 3) {
    case 0:
        bytes = payload;
        break;
    case 1:
        bytes = replyFrame(address, std::array{1, 5, 6, 8}[size_t(mode >> 6)], payload.mid(1));
        break;
    case 2:
        recvHex = QString::fromLatin1(payload);
        wellFormed = false;
        break;
    case 3:
        recvHex = QString::fromUtf8(payload);
        wellFormed = false;
        break;
    }
    if (wellFormed)
        recvHex = hexText(bytes);

    const qsizetype n = recvHex.size();
    const bool accepted = replyAccepted(recvHex, sendHex);
    // Nothing that fails the CRC is ever accepted, and a register read's
    // count always matches its length.
    if (accepted) {
        const QByteArray got = QByteArray::fromHex(recvHex.toLatin1());
        FUZZ_CHECK_TEXT(hexText(got) == recvHex, recvHex);
        FUZZ_CHECK_TEXT(crcHolds(got), recvHex);
        if (uint8_t(got[1]) == 3)
            FUZZ_CHECK_TEXT(uint8_t(got[2]) + 5 == got.size() && got.size() % 2 == 1, recvHex);
    }
    // Hex text from the line is taken exactly when prefix, length, CRC and
    // count all hold.
    if (wellFormed) {
        const bool countHolds =
            bytes.size() < 3 || uint8_t(bytes[1]) != 3 || uint8_t(bytes[2]) + 5 == bytes.size();
        FUZZ_CHECK_TEXT(accepted == (recvHex.left(5) == sendHex.left(5) &&
                                     (isReadReplySize(n) || n == 24) && crcHolds(bytes) &&
                                     countHolds && !(uint8_t(bytes[1]) == 3 && n == 24)),
                        recvHex);
    } else {
        FUZZ_CHECK_TEXT(!accepted ||
                            (recvHex.left(5) == sendHex.left(5) && (isReadReplySize(n) || n == 24)),
                        recvHex);
    }
    // An armed check after a refused attempt accepts nothing.
    FUZZ_CHECK_TEXT(!(sendHex.isEmpty() && accepted), recvHex);

    // The logger's check and decoder on the bytes themselves agree with the
    // window's on their hex text: the same replies to the poll are taken,
    // and the labels would show the same texts.
    if (wellFormed) {
        const QString pollHex = hexText(PollRequest(address));
        const auto reading = decodePollReply(bytes, address);
        // Its two halves, as the logger uses them: the CRC test, and the
        // rest, which decides alone once the CRC is known good.
        const bool crc = crcMatches(bytes);
        FUZZ_CHECK_TEXT(crc == crcHolds(bytes), recvHex);
        FUZZ_CHECK_TEXT(reading == (crc ? decodeCheckedPollReply(bytes, address) : std::nullopt),
                        recvHex);
        const bool pollReply = replyAccepted(recvHex, pollHex) && bytes.size() == 15;
        FUZZ_CHECK_TEXT(reading.has_value() == pollReply, recvHex);
        if (reading) {
            const auto texts = decodeReadings(recvHex, locale);
            FUZZ_CHECK_TEXT(texts && *texts == readingTexts(*reading, locale), recvHex);
        }
    }

    const auto shown = decodeReadings(recvHex, locale);
    // The decoder's own guard: a register-read function code and a read
    // reply's length; nothing else ever reaches the labels.
    FUZZ_CHECK_TEXT(shown.has_value() == (n >= 5 && recvHex.at(4) == u'3' && isReadReplySize(n)),
                    recvHex);

    // A correct reply to the poll is always taken, and shows its registers.
    if ((mode & 3) == 1 && sendHex == hexText(PollRequest(address))) {
        FUZZ_CHECK_TEXT(accepted, recvHex);
        FUZZ_CHECK_TEXT(shown.has_value(), recvHex);
    }
    if (!shown)
        return 0;

    static const std::array<QString, 3> units = {QStringLiteral("V"), QStringLiteral("mA"),
                                                 QStringLiteral("W")};
    const std::array<int, 3> expected = expectedValues(recvHex);
    for (int r = 0; r < 3; ++r) {
        const QString &text = shown->at(size_t(r));
        const int value = shownThousandths(text, locale.decimalPoint(), units[size_t(r)]);
        FUZZ_CHECK_TEXT(value >= 0 && value <= 65535, text);
        FUZZ_CHECK_TEXT(value == expected[size_t(r)], text);
        if (!wellFormed)
            continue;
        // From the bytes themselves: register r is bytes 3+2r and 4+2r, high
        // byte first; past the end every digit repeats the last one there.
        const qsizetype hi = 3 + 2 * r, lo = hi + 1;
        const int fromBytes = lo < bytes.size()
                                  ? (uint8_t(bytes[hi]) << 8) | uint8_t(bytes[lo])
                                  : (uint8_t(bytes[bytes.size() - 1]) & 0x0F) * 0x1111;
        FUZZ_CHECK_TEXT(value == fromBytes, recvHex);
    }
    return 0;
}
