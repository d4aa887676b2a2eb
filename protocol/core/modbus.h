#pragma once

#include <QByteArray>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <optional>

// The two requests the tool sends, their CRC, and how replies are judged and
// read. Plain functions: no widget, no port.

// Copies data[0..lastIndex] and appends the CRC-16 (low byte, then high byte),
// giving lastIndex + 3 bytes. The input is not touched.
QByteArray AppendCRC(const QByteArray &data, uint8_t lastIndex);

// Read holding registers 0 to 4 of the module at `address`.
QByteArray PollRequest(uint8_t address);
// Broadcast write of `newAddress` into register 0.
QByteArray AddressChangeRequest(uint8_t newAddress);
// The same write to the module at `address` alone (0: the broadcast).
QByteArray AddressWriteRequest(uint8_t address, uint8_t newAddress);

// An address box's text as the frame's address byte: a whole decimal number
// 0 to 255, blanks around it ignored. Anything else gives nullopt.
std::optional<uint8_t> parseAddressText(const QString &text);

// The bytes that well-formed hex text stands for; nullopt for any other text.
std::optional<QByteArray> bytesFromHexText(const QString &hex);

// The reply check on the bytes: from `address` with `function`, one of the
// lengths a reply can have (7, 15, 17 or 21 bytes for a register read, 8 for
// a write echo, whatever the function), and a CRC that matches; a
// register-read reply's byte count must match its length.
bool replyMatches(QByteArrayView reply, uint8_t address, uint8_t function);
// The two halves of that check: the frame's last two bytes are the CRC of
// the others, and everything but the CRC.
bool crcMatches(QByteArrayView frame);
bool replyShapeMatches(QByteArrayView reply, uint8_t address, uint8_t function);

// The same check on the window's hex texts: same address and function code
// as the request (first five characters of hex text), then as above.
bool replyAccepted(const QString &recvHex, const QString &sendHex);

// One reading of the module, registers 0 to 2 in the units they count in.
// (Not the sheet's `Reading`, which is a value label's text.)
struct MeterReading {
    uint16_t voltage_mV = 0;
    uint16_t current_uA = 0;
    uint16_t power_mW = 0;
    std::array<uint16_t, 3> registers() const { return {voltage_mV, current_uA, power_mW}; }
    static MeterReading fromRegisters(const std::array<uint16_t, 3> &r)
    {
        return {r[0], r[1], r[2]};
    }
    friend bool operator==(const MeterReading &, const MeterReading &) = default;
};

// The reading in the reply to PollRequest(address): the reply passes
// replyMatches() and reads the five registers asked for. nullopt otherwise.
std::optional<MeterReading> decodePollReply(QByteArrayView reply, uint8_t address);
// The same for a frame whose CRC is already known to match (one found by
// its CRC in what the line delivered): the CRC is not computed again.
std::optional<MeterReading> decodeCheckedPollReply(QByteArrayView frame, uint8_t address);

// Voltage, current and power texts ("12.345V", "0.123mA", "1.234W") read from
// the hex text of a register-read reply, or nullopt when the text is not one.
std::optional<std::array<QString, 3>> decodeReadings(const QString &recvHex, const QLocale &locale);

// The units the three readings are shown in: V, mA, W.
const QStringList &readingUnits();
// The texts the value labels show for a reading: each register in
// thousandths with its unit.
std::array<QString, 3> readingTexts(const std::array<uint16_t, 3> &registers,
                                    const QLocale &locale);
inline std::array<QString, 3> readingTexts(const MeterReading &r, const QLocale &locale)
{
    return readingTexts(r.registers(), locale);
}

// A register value in thousandths as "0.000", with the locale's decimal sign.
QString formatThousandths(int value, const QLocale &locale);
