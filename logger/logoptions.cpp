/*
 * Reads the logger's options, from the command line or from configuration text, into a
 * ParsedLogOptions. Each parse builds its own Reader, whose table has one row per option with a
 * setter that writes straight into the Reader's result. The table readers run those setters and
 * hand back a refusal text, empty when all went well. Reader::finish() must come last: it checks
 * what is required and lets the MQTT and HTTP areas complete their settings, which needs the
 * values already read.
 */
#include "logger/logoptions.h"

#include <QProcessEnvironment>
#include <QSysInfo>
#include <algorithm>
#include <array>

namespace
{

// Both the check of --baud and its help and refusal texts are made from this list, so a rate added
// here reaches all of them.
constexpr std::array<int, 8> Bauds = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
constexpr qint64 MinIntervalMs = 50;
constexpr qint64 MaxIntervalMs = qint64(3600) * 1000;
constexpr qint64 MinTimeoutMs = 10;
constexpr qint64 MaxTimeoutMs = qint64(10) * 1000;

QString bauds()
{
    QStringList out;
    for (const int b : Bauds)
        out << QString::number(b);
    return out.join(QStringLiteral(", "));
}

// A time for target within min..max (or 0 where zero is meant too); the
// refusal says the range.
QString takeDuration(const QString &value, qint64 min, qint64 max, int &target, bool zero = false)
{
    // With the limits 50 and 3600000, 50 passes and 49 is refused; 0 passes only when `zero` is
    // set, although it lies below the minimum. On a refusal target keeps its old value, so the
    // default stays.
    const auto ms = parseDurationMs(value);
    if (!ms || ((*ms < min || *ms > max) && !(zero && *ms == 0)))
        return QStringLiteral("expected a time %1..%2%3: milliseconds, or with ms, s, m or h, "
                              "such as 500ms or 2s")
            .arg(durationText(min), durationText(max), zero ? QStringLiteral(", or 0") : QString());
    target = int(*ms);
    return {};
}

// The state of one parse. The flags record that a required option came with a usable value,
// because finish() has to tell that apart from the defaults in LogOptions.
struct Reader {
    ParsedLogOptions out;
    bool portGiven = false;
    bool addressGiven = false;
    OptionTable table;

    Reader();
    Reader(const Reader &) = delete; // the rows hold this
    Reader &operator=(const Reader &) = delete;
    ParsedLogOptions finish(const QString &refused);
};

// One row per option: its name, its value, its help and what it takes.
Reader::Reader()
{
    table.configOption = QStringLiteral("--config");
    // A setter returns an empty string when it took the value, else the reason for refusing it.
    // The setters run long after this constructor, so they may capture only `this` and copies,
    // never a local by reference.
    table.rows = {
        {"--port", "PORT",
         "COMn (a ports-folder link, else the n-th USB adapter) or a device path such as "
         "/dev/ttyUSB0 (required); only that device is ever opened again",
         [this](const QString &v) {
             // A value of blanks alone is empty after trimming and is refused here, before
             // finish() could complain about a missing option.
             out.options.port = v.trimmed();
             portGiven = !out.options.port.isEmpty();
             return portGiven ? QString() : QStringLiteral("expected COMn or a device path");
         },
         "a port (COMn or a device path)"},
        {"--address", "LIST",
         QStringLiteral("module addresses and ranges, such as 1,2,5-8; each 1..%1 (required)")
             .arg(MaxBusAddress),
         [this](const QString &v) {
             QString why;
             // why is returned on both paths, so a list counts as accepted only while why stays
             // empty.
             const auto list = parseAddressList(v, MaxBusAddress, &why);
             if (list) {
                 out.options.addresses = *list;
                 addressGiven = true;
             }
             return why;
         },
         "a list of addresses such as 1,2,5-8"},
        {"--baud", "N", "line speed: " + bauds() + " (default 9600)",
         [this](const QString &v) {
             // Being a whole number is not enough: 9601 gets the same refusal as a word, because
             // it is not in Bauds.
             const auto n = wholeNumber(v.trimmed(), 10000000);
             if (!n || std::find(Bauds.begin(), Bauds.end(), int(*n)) == Bauds.end())
                 return QStringLiteral("expected one of ") + bauds();
             out.options.baud = int(*n);
             return QString();
         },
         "a baud rate"},
        {"--interval", "TIME",
         "time from one poll of the bus to the next, such as 500ms or 2s, 50ms..1h; 0 polls "
         "again as soon as a cycle ends (default 500ms)",
         [this](const QString &v) {
             // 0: each cycle as soon as the last one has ended.
             return takeDuration(v, MinIntervalMs, MaxIntervalMs, out.options.intervalMs, true);
         },
         "a time such as 500ms"},
        {"--timeout", "TIME",
         "how long to wait for each module's reply, such as 200ms, 10ms..10s (default 200ms)",
         [this](const QString &v) {
             // Zero is not let through here, unlike for --interval: there is no such thing as a
             // cycle that waits 0 ms for its replies.
             return takeDuration(v, MinTimeoutMs, MaxTimeoutMs, out.options.timeoutMs);
         },
         "a time such as 200ms"},
        {"--out", "DIR",
         "folder for the workbooks and their journals (default: the current folder)",
         [this](const QString &v) {
             out.options.outDir = v;
             return QString();
         },
         "a folder"},
        {"--print", "csv|jsonl",
         "write every reading to stdout instead of the table (default: none; a live table on a "
         "terminal, one line per event otherwise)",
         [this](const QString &v) {
             if (v == QLatin1String("csv"))
                 out.options.print = PrintMode::Csv;
             else if (v == QLatin1String("jsonl"))
                 out.options.print = PrintMode::Jsonl;
             else
                 return QStringLiteral("expected csv or jsonl");
             return QString();
         },
         "csv or jsonl"},
        {"--config",
         "FILE",
         "read options from FILE, one per line without the leading --, such as "
         "'port\u00A0/dev/ttyUSB0' or 'timeout\u00A0=\u00A0300ms'; '#' starts a comment "
         "(default: none)",
         [](const QString &) { return QString(); },
         "a file",
         {},
         true},
        {"--help",
         "",
         "show this help and exit",
         [this](const QString &) {
             // Only noted here. finish() looks at this flag before it asks for a port, so --help
             // works alone.
             out.help = true;
             return QString();
         },
         {},
         "-h",
         true},
        {"--version",
         "",
         "show the version and exit",
         [this](const QString &) {
             out.version = true;
             return QString();
         },
         {},
         {},
         true},
    };
    // The broker's options are the MQTT area's: its help lists them.
    QList<MqttOptionHelp> mqtt = mqttOptionHelp();
    mqtt.append({"--mqtt-password", "PASSWORD", ""}); // refused, with the way to give one
    for (const MqttOptionHelp &h : mqtt) {
        const QString name = QLatin1String(h.name);
        // name is captured by copy because the setter outlives this loop's variable. A null
        // h.value, which marks a switch, turns into an empty value name, as --help has it.
        OptionRow row{name, QLatin1String(h.value), {}, [this, name](const QString &v) {
                          QString why;
                          return applyMqttOption(out.options.mqtt, name, v, &why) ? QString() : why;
                      }};
        row.ownMessages = true; // a URL or a password stays out of the message
        table.rows.append(row);
    }
    // The HTTP area's options, listed by its own help too.
    for (const char *name : {"--http", "--http-token-file", "--http-host"}) {
        const QString n = QLatin1String(name);
        // The value's name is picked here by hand, so a new HTTP option that takes neither an
        // address nor a host name is shown as FILE unless it gets a case of its own.
        OptionRow row{n,
                      n == QLatin1String("--http")        ? QStringLiteral("ADDR:PORT")
                      : n == QLatin1String("--http-host") ? QStringLiteral("NAME")
                                                          : QStringLiteral("FILE"),
                      {},
                      [this, n](const QString &v) {
                          QString why;
                          return applyHttpOption(out.options.http, n, v, &why) ? QString() : why;
                      }};
        row.ownMessages = true;
        table.rows.append(row);
    }
}

// The checks run in a fixed order and the first failure wins: a refused option, then help or
// version, then the required options, then the MQTT and HTTP settings.
ParsedLogOptions Reader::finish(const QString &refused)
{
    // The options read so far are returned along with the error, so a caller has to look at error
    // before it uses them.
    const auto fail = [this](const QString &message) {
        out.error = message;
        return out;
    };
    if (!refused.isEmpty())
        return fail(refused);
    if (out.help || out.version)
        return out;
    if (!portGiven)
        return fail(QStringLiteral("option --port is required"));
    if (!addressGiven)
        return fail(QStringLiteral("option --address is required"));
    QString why;
    // Host name and port feed the default topic prefix and client id, so this has to wait until
    // the port is known. The environment is handed in for the password.
    if (!finishMqttConfig(out.options.mqtt, QSysInfo::machineHostName(), out.options.port,
                          QProcessEnvironment::systemEnvironment(), &why))
        return fail(why);
    if (!finishHttpConfig(out.options.http, &why))
        return fail(why);
    return out;
}

} // namespace

QString logHelpText()
{
    // Built only for its rows; no option is read. The MQTT and HTTP rows carry no help text here,
    // since their own areas add it at the end.
    const Reader r;
    return QStringLiteral("Usage: quorvel-log --port PORT --address LIST [OPTION]...\n"
                          "Polls every meter module on one RS-485 bus and records each module's\n"
                          "readings into its own workbook, unattended, until SIGTERM or Ctrl+C.\n"
                          "\n") +
           optionHelp(r.table.rows) +
           QStringLiteral(
               "\n"
               "A TIME is a number of milliseconds, or one with the unit ms, s, m or h.\n"
               "SIGHUP saves every open workbook and starts new ones. Exit status: 0 after\n"
               "SIGTERM or SIGINT with every workbook saved, 1 when the port or the folder\n"
               "cannot be used at start or a workbook could not be saved at the end (its\n"
               "journal stays for the next start), 2 for bad options.\n"
               "\n"
               "Example: quorvel-log --port COM1 --address 1-3 --out ~/readings\n") +
           mqttHelpText() + httpHelpText();
}

ParsedLogOptions parseLogOptions(const QStringList &args)
{
    // readOptions() is an argument of finish(), so it has run, and its setters have filled r.out,
    // before finish() looks at the result. Both must work on the same Reader.
    Reader r;
    return r.finish(readOptions(r.table, args));
}

ParsedLogOptions parseLogConfigText(const QByteArray &text, const QString &fileName)
{
    // The text passes the same table and the same final checks as a command line, so it has to
    // name a port and addresses itself.
    Reader r;
    return r.finish(readConfigText(r.table, text, fileName));
}
