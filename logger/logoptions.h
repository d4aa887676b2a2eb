#pragma once

#include "logger/http/httpconfig.h"
#include "logger/mqtt/mqttconfig.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// The command line of quorvel-log and its configuration file. Plain
// functions: nothing is opened while options are read.

enum class PrintMode { None, Csv, Jsonl };

struct LogOptions {
    QString port;         // "COMn" or a device path
    QList<int> addresses; // in polling order, no repeats
    int baud = 9600;
    int intervalMs = 500;
    int timeoutMs = 200;
    QString outDir = QStringLiteral(".");
    PrintMode print = PrintMode::None;
    MqttConfig mqtt; // off unless --mqtt is given
    HttpConfig http; // off unless --http is given
};

struct ParsedLogOptions {
    LogOptions options;
    bool help = false;
    bool version = false;
    QString error; // non-empty: refused; names the option
};

// Every option the command line takes, as --help lists it. Options may also
// come from a file given with --config, one per line.
ParsedLogOptions parseLogOptions(const QStringList &args);
QString logHelpText();

// "1,2,5-8": addresses 1 to 247, each at most once, in the order given.
std::optional<QList<int>> parseAddressList(const QString &text, QString *error);
// "500ms", "2s", "1.5s" or a bare number of milliseconds.
std::optional<int> parseDurationMs(const QString &text);

// The lines of a configuration file as command-line arguments: "port COM1",
// "port=COM1" and "--port COM1" are the same line; "#" starts a comment.
// On a bad line, *error names the line.
std::optional<QStringList> configArguments(const QByteArray &text, QString *error);

// The addresses as a list text again: "1,2,5-8".
QString addressListText(const QList<int> &addresses);
