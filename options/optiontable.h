#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <span>
#include <sys/types.h>

// The command lines of the headless programs, read through one table: each
// option is a row that names it, says its value and its help, and takes the
// value. A configuration file holds the same options, one per line. Plain
// functions: nothing but a configuration file is opened here.

struct OptionRow {
    QString name;      // "--port"
    QString valueName; // "PORT" in the help; empty: a switch that takes no value
    QString help;      // wrapped into the help; empty: not listed there
    // Takes the value (empty for a switch) and returns why it is refused,
    // or an empty text. The refusal is said as "invalid value 'V' for
    // NAME: ...", unless the row words its own.
    std::function<QString(const QString &value)> take;
    QString needs = QStringLiteral("a value"); // "option NAME needs ..."
    QString shortName = {};                    // "-h"
    bool commandLineOnly = false;              // never a line of a configuration file
    bool ownMessages = false; // take words its refusals whole (a secret value stays out)
};

struct OptionTable {
    QList<OptionRow> rows;
    // The option whose value names a configuration file, read in place;
    // empty: the program takes none.
    QString configOption;
};

// Reads args ("--name value", "--name=value", "-h") through the table and
// returns the first refusal, naming the option (and the file and line for a
// line of a configuration file), or an empty text. An option given again
// on the command line wins, so options after --config override the file.
QString readOptions(const OptionTable &table, const QStringList &args);

// The lines of a configuration file, as readOptions reads the file named
// after --config: "key value", "key = value", "key=value" or "--key value",
// blanks and tabs around the key and the value, "#" after a blank (or at
// the start) begins a comment. A key given twice, a control character, text
// that is not UTF-8, and the command line's own options (help, version,
// config) are refused. Every refusal begins "FILE:LINE: ".
QString readConfigText(const OptionTable &table, const QByteArray &text, const QString &fileName);

// Largest configuration file read: many times any real one.
inline constexpr qint64 MaxConfigBytes = qint64(1) << 20; // 1 MiB

// A small file given in an option, read without waiting: a FIFO, a device
// or a folder is refused before it is opened, and a file over maxBytes is
// refused without being read. On a refusal, *error says why in a few words
// ("not a regular file but a FIFO"), not naming the file.
std::optional<QByteArray> readSmallFile(const QString &path, qint64 maxBytes, QString *error);

// What a file that is not a regular one is, from its type bits: "a FIFO",
// "a folder", "a symbolic link" (from lstat) and so on.
#ifndef Q_OS_WIN
QString fileKindText(mode_t mode);
#endif

// The rows' help: "  --name VALUE" with the text beside it, wrapped at
// blanks (not at a no-break space, U+00A0, which prints as a blank).
QString optionHelp(const QList<OptionRow> &rows);

// Whole decimal digits only, at most max; nullopt for anything else.
std::optional<qint64> wholeNumber(const QString &text, qint64 max);

// A time: a number of milliseconds, or one with the unit ms, s, m or h
// ("500", "500ms", "1.5s", "2m"); whole milliseconds only, 0..24 h.
std::optional<qint64> parseDurationMs(const QString &text);
// The shortest text parseDurationMs reads back as ms: "500ms", "2s", "1h".
QString durationText(qint64 ms);

// "1,2,5-8": addresses 1 to maxAddress, each at most once, in the order
// given. On a refusal, *error says what is wrong with the list.
std::optional<QList<int>> parseAddressList(const QString &text, int maxAddress, QString *error);
// The addresses as a list text again: "1,2,5-8".
QString addressListText(const QList<int> &addresses);
// Numbers in the order given, each in full: "4800, 9600, 115200" (or with
// another separator, "4800,9600").
QString numberListText(std::span<const int> numbers, QStringView separator = u", ");
