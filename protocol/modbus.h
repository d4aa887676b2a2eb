#pragma once

#include <QByteArray>
#include <QLocale>
#include <QString>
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

// An address box's text as the frame's address byte: a whole decimal number
// 0 to 255, blanks around it ignored. Anything else gives nullopt.
std::optional<uint8_t> parseAddressText(const QString &text);

// The bytes that well-formed hex text stands for; nullopt for any other text.
std::optional<QByteArray> bytesFromHexText(const QString &hex);

// The reply check: same address and function code as the request (first five
// characters of hex text), one of the lengths a reply can have, and a CRC
// that matches; a register-read reply's byte count must match its length.
bool replyAccepted(const QString &recvHex, const QString &sendHex);

// Voltage, current and power texts ("12.345V", "0.123mA", "1.234W") read from
// the hex text of a register-read reply, or nullopt when the text is not one.
std::optional<std::array<QString, 3>> decodeReadings(const QString &recvHex, const QLocale &locale);

// A register value in thousandths as "0.000", with the locale's decimal sign.
QString formatThousandths(int value, const QLocale &locale);
