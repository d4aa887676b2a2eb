#pragma once

#include <QString>
#include <array>
#include <optional>

// The rates a line may be set to: what the logger offers and what the
// simulated terminal answers at.
inline constexpr std::array<int, 8> LineBauds = {1200,  2400,  4800,  9600,
                                                 19200, 38400, 57600, 115200};
bool isLineBaud(int baud);

// Line parameters taken from a settings text such as "9600,N,8,1".
struct LineSettings {
    enum class Parity { None, Odd, Even, Mark, Space };
    enum class DataBits { Five = 5, Six = 6, Seven = 7, Eight = 8 };
    enum class StopBits { One, OneAndHalf, Two };

    qint32 baudRate = 9600;
    Parity parity = Parity::None;
    DataBits dataBits = DataBits::Eight;
    StopBits stopBits = StopBits::One;

    bool operator==(const LineSettings &) const = default;
};

// "baud,parity,data,stop": a positive whole baud rate, one parity letter of
// N, O, E, M, S (either case), 5 to 8 data bits and 1, 1.5 or 2 stop bits.
// Blanks around a field are tolerated; anything else yields no value.
std::optional<LineSettings> parseCommSettings(const QString &text);
