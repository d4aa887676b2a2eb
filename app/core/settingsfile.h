#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

// The two-line port settings file ".\com.txt": port number and baud-rate text.
struct PortSettingsFile {
    QString portLine; // line 1 as read, without its line end
    QString baudLine; // line 2 as read, "9600" when the file lacks it
    bool existed = false;
};

inline const QString DefaultBaud = QStringLiteral("9600");

// Reads the file at `path`. Only the start of the file is read, so a huge or
// binary file can neither stall nor break start-up. A missing file, or
// anything that is not a regular file, gives no port and the default rate.
PortSettingsFile readPortSettings(const QString &path);

// Splits raw file content into the two lines the reader cares about.
PortSettingsFile parsePortSettings(const QByteArray &content);

// The number at the start of a text, read the way the file has always been
// read: blanks anywhere are skipped, reading stops at the first character that
// cannot continue the number, and no number at all gives 0.
double leadingNumber(const QString &text);

// List position selected by line 1: (number - 1) rounded half to even, or
// nothing when that is outside the nine ports (or outside 16 bits).
std::optional<int16_t> portIndexFromLine(const QString &line);

// Exactly two CR LF terminated lines, in the system's narrow encoding.
QByteArray formatPortSettings(int portNumber, const QString &baud);

// Replaces the file's content; false when it cannot be written. Only a
// regular file or a free name is written; a link is followed and the file at
// its end replaced in that file's folder. Anything else (a device, a FIFO, a
// folder, a link that leads nowhere) is left alone, with one line on stderr.
bool writePortSettings(const QString &path, int portNumber, const QString &baud);
