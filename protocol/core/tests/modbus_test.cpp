#include "protocol/core/modbus.h"
#include "serial/core/hextext.h"
#include "testing/printto.h"

#include <gtest/gtest.h>

// Readable failure output for texts.
namespace
{

QByteArray bytes(const char *hex)
{
    return QByteArray::fromHex(QByteArray(hex));
}

// Data bytes with the CRC pair that must follow them.
struct CrcCase {
    const char *data;
    const char *crc;
};

TEST(AppendCRC, WorkedValues)
{
    const CrcCase cases[] = {
        {"010300000005", "85C9"}, {"100300000005", "8688"}, {"FF0300000005", "9017"},
        {"000600000001", "49DB"}, {"000600000010", "89D7"}, {"000300000005", "8418"},
    };
    for (const auto &c : cases) {
        const QByteArray data = bytes(c.data);
        const QByteArray before = data;
        const QByteArray out = AppendCRC(data, 5);
        EXPECT_EQ(out, data + bytes(c.crc)) << c.data;
        EXPECT_EQ(data, before) << "input changed: " << c.data;
    }
}

TEST(AppendCRC, LastIndexBounds)
{
    // One data byte: the byte, then its CRC.
    EXPECT_EQ(AppendCRC(bytes("01"), 0), bytes("01 7E 80"));

    // 256 data bytes: the loop must reach index 255 and stop there.
    QByteArray all(256, '\0');
    for (int i = 0; i < 256; ++i)
        all[i] = char(i);
    const QByteArray out = AppendCRC(all, 255);
    ASSERT_EQ(out.size(), 258);
    EXPECT_EQ(out.left(256), all);
    // CRC-16/MODBUS of 00 01 .. FF, low byte first.
    EXPECT_EQ(out.right(2), bytes("6CDE"));

    // Only the bytes up to the last index count.
    EXPECT_EQ(AppendCRC(bytes("0103000000059999"), 5), bytes("01030000000585C9"));
    // Too few bytes read as zeros, never past the end.
    EXPECT_EQ(AppendCRC(bytes("01 03"), 5), AppendCRC(bytes("01 03 00 00 00 00"), 5));
}

TEST(Requests, Frames)
{
    EXPECT_EQ(hexText(PollRequest(1)), QStringLiteral("01 03 00 00 00 05 85 C9 "));
    EXPECT_EQ(PollRequest(0), bytes("0003000000058418"));
    EXPECT_EQ(PollRequest(255), bytes("FF03000000059017"));
    EXPECT_EQ(AddressChangeRequest(1), bytes("00060000000149DB"));
    EXPECT_EQ(AddressChangeRequest(16), bytes("00060000001089D7"));
}

TEST(AddressText, WholeNumbersOnly)
{
    const struct {
        const char *text;
        int expected; // -1: refused
    } cases[] = {
        {"1", 1},     {"254", 254}, {"0", 0},     {"255", 255}, {" 16 ", 16},
        {"\t7", 7},   {"007", 7},   {"", -1},     {"   ", -1},  {"256", -1},
        {"1000", -1}, {"-1", -1},   {"+5", -1},   {"1.5", -1},  {"1,0", -1},
        {"abc", -1},  {"12a", -1},  {"0x10", -1}, {"1 2", -1},  {"99999999999999999999", -1},
    };
    for (const auto &c : cases) {
        const auto got = parseAddressText(QString::fromUtf8(c.text));
        if (c.expected < 0)
            EXPECT_FALSE(got.has_value()) << '"' << c.text << '"';
        else
            EXPECT_EQ(got, std::optional<uint8_t>(uint8_t(c.expected))) << '"' << c.text << '"';
    }
    // Full-width digits are not the ASCII number the frame needs.
    EXPECT_FALSE(parseAddressText(QStringLiteral("１")).has_value());
}

// A reply as a module sends it: the bytes and their CRC.
QString framed(const char *hex)
{
    const QByteArray data = bytes(hex);
    return hexText(AppendCRC(data, uint8_t(data.size() - 1)));
}

// One bit of byte `at` flipped.
QString flipped(const QString &hex, int at, int bit = 0)
{
    QByteArray b = *bytesFromHexText(hex);
    b[at] = char(b[at] ^ (1 << bit));
    return hexText(b);
}

TEST(ReplyCheck, PrefixLengthCrcAndCount)
{
    const QString poll = hexText(PollRequest(1));
    const QString echo = hexText(AddressChangeRequest(5));
    const QString reply = hexText(bytes("01 03 0A 30 39 00 7B 04 D2 00 00 00 00 68 89"));
    const QString one = framed("01 03 02 30 39");
    const QString six = framed("01 03 0C 30 39 00 7B 04 D2 11 11 22 22 33 33");
    const QString eight = framed("01 03 10 30 39 00 7B 04 D2 11 11 22 22 33 33 44 44 55 55");
    const struct {
        const char *what;
        QString recv;
        QString send;
        bool accepted;
    } cases[] = {
        {"five registers", reply, poll, true},
        {"one register", one, poll, true},
        {"six registers", six, poll, true},
        {"eight registers", eight, poll, true},
        {"echo of the address change", echo, echo, true},
        {"bit flipped in a register", flipped(reply, 4), poll, false},
        {"bit flipped in the CRC", flipped(reply, 14, 7), poll, false},
        {"bit flipped in the echo", flipped(echo, 5), echo, false},
        {"bit flipped in the echo's CRC", flipped(echo, 6, 3), echo, false},
        {"CRC of zeros", hexText(bytes("01 03 0A 30 39 00 7B 04 D2 00 00 00 00 00 00")), poll,
         false},
        // A whole CRC over the wrong count is still no reply of that length.
        {"count says six, length says five", framed("01 03 0C 30 39 00 7B 04 D2 00 00 00 00"), poll,
         false},
        {"count says one, length says five", framed("01 03 02 30 39 00 7B 04 D2 00 00 00 00"), poll,
         false},
        {"count odd", framed("01 03 03 30 39 00"), poll, false},
        // The poll reply cut after its seventh byte has a one-register length.
        {"cut after seven bytes", reply.left(21), poll, false},
        {"incomplete", reply.left(42), poll, false},
        {"one byte too many", reply + QStringLiteral("00 "), poll, false},
        {"stray leading byte", QStringLiteral("00 ") + reply.left(42), poll, false},
        {"stray leading byte, whole reply", QStringLiteral("00 ") + reply, poll, false},
        {"module 2", framed("02 03 0A 30 39 00 7B 04 D2 00 00 00 00"), poll, false},
        {"exception", hexText(bytes("01 83 02 C0 F1")), poll, false},
        {"27 characters", hexText(bytes("01 03 0A 30 39 00 7B 04 D2")), poll, false},
        {"lower-case hex", reply.toLower(), poll, false},
        {"not hex text", QStringLiteral("01 03 0A 30 39 00 7B 04 D2 00 00 00 00 68 8G "), poll,
         false},
        {"nothing arrived", QString(), poll, false},
        {"the attempt before was refused", reply, QString(), false},
        {"neither", QString(), QString(), false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(replyAccepted(c.recv, c.send), c.accepted)
            << c.what << ": " << c.recv.toStdString();
        // The same check on the bytes, where the line's bytes are hex text.
        const auto recv = bytesFromHexText(c.recv);
        const auto send = bytesFromHexText(c.send);
        if (recv && send && send->size() >= 2) {
            EXPECT_EQ(replyMatches(*recv, uint8_t(send->at(0)), uint8_t(send->at(1))), c.accepted)
                << c.what << ", on the bytes";
        }
    }
}

TEST(Decode, PollReplyOnTheBytes)
{
    const QByteArray reply = bytes("01 03 0A 30 39 00 7B 04 D2 00 00 00 00 68 89");
    QByteArray badCrc = reply;
    badCrc[14] = char(badCrc[14] ^ 0x01);
    const struct {
        const char *what;
        QByteArray reply;
        uint8_t address;
        std::optional<MeterReading> expected;
    } cases[] = {
        {"five registers", reply, 1, MeterReading{12345, 123, 1234}},
        {"highest values", AppendCRC(bytes("07 03 0A FF FF FF FF FF FF 00 00 00 00"), 12), 7,
         MeterReading{65535, 65535, 65535}},
        {"another module's", reply, 2, std::nullopt},
        {"wrong CRC", badCrc, 1, std::nullopt},
        // Accepted by the reply check, but not what the poll asked for.
        {"one register", AppendCRC(bytes("01 03 02 30 39"), 4), 1, std::nullopt},
        {"six registers", AppendCRC(bytes("01 03 0C 30 39 00 7B 04 D2 11 11 22 22 33 33"), 14), 1,
         std::nullopt},
        {"exception", bytes("01 83 02 C0 F1"), 1, std::nullopt},
        {"cut short", reply.left(14), 1, std::nullopt},
        {"nothing", QByteArray(), 1, std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(decodePollReply(c.reply, c.address), c.expected) << c.what;
        // The CRC test and the rest apart: together they are the check.
        const bool crc = crcMatches(c.reply);
        EXPECT_EQ(crc,
                  c.reply.size() >= 3 && AppendCRC(c.reply, uint8_t(c.reply.size() - 3)) == c.reply)
            << c.what;
        if (crc) {
            EXPECT_EQ(decodeCheckedPollReply(c.reply, c.address), c.expected) << c.what;
        }
        // What the window shows for the same reply.
        if (c.expected) {
            EXPECT_EQ(readingTexts(*c.expected, QLocale::c()),
                      decodeReadings(hexText(c.reply), QLocale::c()))
                << c.what;
        }
    }
    EXPECT_EQ(readingUnits(), (QStringList{"V", "mA", "W"}));
}

TEST(ReplyCheck, HexTextBackToBytes)
{
    EXPECT_EQ(bytesFromHexText(QStringLiteral("00 0F 10 FF ")), bytes("00 0F 10 FF"));
    EXPECT_EQ(bytesFromHexText(QString()), QByteArray());
    for (const char *bad : {"00 0F", "0 ", "00-", "0f ", "G0 ", "00  "})
        EXPECT_FALSE(bytesFromHexText(QString::fromLatin1(bad)).has_value()) << bad;
}

TEST(Decode, Readings)
{
    using Texts = std::array<QString, 3>;
    const auto t = [](const char *v, const char *i, const char *p) {
        return Texts{QString::fromLatin1(v), QString::fromLatin1(i), QString::fromLatin1(p)};
    };
    const auto hex = [](const char *b) { return hexText(bytes(b)); };
    const struct {
        QString recv;
        std::optional<Texts> expected;
    } cases[] = {
        {hex("01 03 0A 30 39 00 7B 04 D2 00 00 00 00 68 89"), t("12.345V", "0.123mA", "1.234W")},
        {hex("01 03 0A 00 00 00 00 00 00 00 00 00 00 68 89"), t("0.000V", "0.000mA", "0.000W")},
        {hex("01 03 0A FF FF FF FF FF FF 00 00 00 00 68 89"), t("65.535V", "65.535mA", "65.535W")},
        // 51 and 63 characters: the further registers are ignored.
        {hex("01 03 0C 30 39 00 7B 04 D2 11 11 22 22 33 33 00 00"),
         t("12.345V", "0.123mA", "1.234W")},
        {hex("01 03 10 30 39 00 7B 04 D2 11 11 22 22 33 33 44 44 55 55 00 00"),
         t("12.345V", "0.123mA", "1.234W")},
        // One register: current comes from the CRC bytes, and power, past the
        // end, repeats the CRC's last digit d four times (d x 4369).
        {hex("01 03 02 30 39 78 B9"), t("12.345V", "30.905mA", "39.321W")},
        // A character that is no upper-case hex digit takes the digit before it.
        {QStringLiteral("01 03 0A 30 3x 00 7B 04 D2 00 00 00 00 68 89 "),
         t("12.339V", "0.123mA", "1.234W")},
        {QStringLiteral("01 03 0A ?0 39 00 7B 04 d2 00 00 00 00 68 89 "),
         t("0.057V", "0.123mA", "1.090W")},
        // Not the answer to a register read.
        {hexText(AddressChangeRequest(1)), std::nullopt},
        {hex("01 06 00 00 00 01 49 DB 00 00 00 00 00 00 00"), std::nullopt},
        {hex("01 83 02 C0 F1"), std::nullopt},
        {hex("01 03 0A 30 39 00 7B 04 D2 00 00 00 00"), std::nullopt}, // 39 characters
        {QString(), std::nullopt},
    };
    for (const auto &k : cases)
        EXPECT_EQ(decodeReadings(k.recv, QLocale::c()), k.expected) << k.recv.toStdString();
}

TEST(Decode, LocaleDecimalSign)
{
    const auto texts =
        decodeReadings(hexText(bytes("01 03 0A 30 39 00 7B 04 D2 00 00 00 00 68 89")),
                       QLocale(QLocale::German, QLocale::Germany));
    ASSERT_TRUE(texts.has_value());
    EXPECT_EQ(texts->at(0), QStringLiteral("12,345V"));
    EXPECT_EQ(texts->at(2), QStringLiteral("1,234W"));
    EXPECT_EQ(formatThousandths(5, QLocale::c()), QStringLiteral("0.005"));
    EXPECT_EQ(formatThousandths(1000, QLocale::c()), QStringLiteral("1.000"));
}

TEST(Decode, ThousandthsTexts)
{
    const QLocale german(QLocale::German, QLocale::Germany);
    const struct {
        int value;
        const QLocale &locale;
        const char *text;
    } cases[] = {
        {0, QLocale::c(), "0.000"},      {9, QLocale::c(), "0.009"},
        {10, QLocale::c(), "0.010"},     {999, QLocale::c(), "0.999"},
        {1001, QLocale::c(), "1.001"},   {12345, german, "12,345"},
        {65535, QLocale::c(), "65.535"}, {100000, QLocale::c(), "100.000"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(formatThousandths(c.value, c.locale), QString::fromUtf8(c.text)) << c.value;
}

// A reading's three texts are its registers' thousandths with the units,
// in any locale, over the whole range of a register.
TEST(Decode, ReadingTextsAreThousandthsWithUnits)
{
    const QLocale locales[] = {QLocale::c(), QLocale(QLocale::German, QLocale::Germany),
                               QLocale(QLocale::Arabic, QLocale::Egypt)};
    for (const QLocale &locale : locales)
        for (const int v :
             {0, 1, 9, 10, 99, 100, 999, 1000, 1001, 9999, 10000, 12345, 65534, 65535}) {
            const auto r = uint16_t(v);
            const auto w = uint16_t(65535 - v);
            const auto texts = readingTexts(std::array<uint16_t, 3>{r, w, r}, locale);
            EXPECT_EQ(texts[0], formatThousandths(v, locale) + u'V') << v;
            EXPECT_EQ(texts[1], formatThousandths(65535 - v, locale) + QStringLiteral("mA")) << v;
            EXPECT_EQ(texts[2], formatThousandths(v, locale) + u'W') << v;
        }
}

} // namespace
