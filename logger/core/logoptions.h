#pragma once

#include "logger/http/config/httpconfig.h"
#include "logger/mqtt/core/mqttconfig.h"
#include "options/optiontable.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// The command line of quorvel-log and its configuration file. Plain
// functions: nothing but the configuration file is opened while options are
// read.

enum class PrintMode { None, Csv, Jsonl };

// The highest unicast address on a Modbus bus: 248 to 255 are reserved.
inline constexpr int MaxBusAddress = 247;

// A run that commissions the bus instead of logging it, and ends by itself.
struct CommissionOptions {
    enum class Run { None, ListPorts, Scan, Assign };
    Run run = Run::None;
    QList<int> bauds;      // --baud as given; with --scan and none given, the window's rates
    bool allBauds = false; // --scan goes on after the first rate that finds modules
    int from = 0;          // --assign OLD:NEW; 0 with --broadcast and NEW alone
    int to = 0;
    bool broadcast = false;
};

struct LogOptions {
    QString port;         // "COMn" or a device path
    QList<int> addresses; // in polling order, no repeats
    int baud = 9600;
    int intervalMs = 500;
    int timeoutMs = 200;
    int frameGapMs = 0; // more silence before each request than the line's 3.5 characters
    QString outDir = QStringLiteral(".");
    PrintMode print = PrintMode::None;
    MqttConfig mqtt; // off unless --mqtt is given
    HttpConfig http; // off unless --http is given
    CommissionOptions commission;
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
// What --config FILE would give when FILE holds text (and nothing else is on
// the command line).
ParsedLogOptions parseLogConfigText(const QByteArray &text, const QString &fileName);
// INTERFACE_DOC is where the document of the machine interfaces (JSON lines,
// topics, HTTP) lies for the one reading the help.
QString logHelpText(const QString &interfaceDoc = QStringLiteral("docs/interface.md"));
// Where that document lies for a program in PROGRAM_DIR: installed beside it,
// under the same prefix, or else in the source tree it was built from.
QString interfaceDocPath(const QString &programDir);
