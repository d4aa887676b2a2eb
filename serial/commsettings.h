#pragma once

#include <QSerialPort>
#include <QString>
#include <optional>

// Line parameters taken from a settings text such as "9600,N,8,1".
struct LineSettings {
    qint32 baudRate = 9600;
    QSerialPort::Parity parity = QSerialPort::NoParity;
    QSerialPort::DataBits dataBits = QSerialPort::Data8;
    QSerialPort::StopBits stopBits = QSerialPort::OneStop;

    bool operator==(const LineSettings &) const = default;
};

// "baud,parity,data,stop": a positive whole baud rate, one parity letter of
// N, O, E, M, S (either case), 5 to 8 data bits and 1, 1.5 or 2 stop bits.
// Blanks around a field are tolerated; anything else yields no value.
std::optional<LineSettings> parseCommSettings(const QString &text);
