/*
 * Turns a command line or a config text into checked LogOptions, and builds the help from the same
 * table. A Reader holds a row per option, whose function checks the value, stores it in out and
 * returns a refusal or an empty string. Rules that involve several options wait for finish(),
 * which must run after the rows have been applied: it settles a commissioning run through
 * finishCommission(), or requires port and addresses and completes the MQTT and HTTP settings for
 * a logging run. The first refusal found ends up in out.error.
 */
#include "logger/core/logoptions.h"

#include "serial/core/commsettings.h"

#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSysInfo>
#include <algorithm>
#include <array>

namespace
{

// The lower limit for a paced interval; 0 gets past it through the zero flag of takeDuration().
constexpr qint64 MinIntervalMs = 50;
constexpr qint64 MaxIntervalMs = qint64(3600) * 1000;
constexpr qint64 MinTimeoutMs = 10;
constexpr qint64 MaxTimeoutMs = qint64(10) * 1000;
constexpr qint64 MaxFrameGapMs = 1000;
// The rates the window offers: where a scan looks unless told otherwise.
constexpr std::array<int, 3> WindowBauds = {4800, 9600, 115200};

// A time for target within min..max (or 0 where zero is meant too); the
// refusal says the range.
QString takeDuration(const QString &value, qint64 min, qint64 max, int &target, bool zero = false)
{
    const auto ms = parseDurationMs(value);
    // With zero set, 0 passes although it lies below min: --interval takes 0 and 50ms but refuses
    // 49ms. On a refusal target keeps its earlier value.
    if (!ms || ((*ms < min || *ms > max) && !(zero && *ms == 0)))
        return QStringLiteral("expected a time %1..%2%3: milliseconds, or with ms, s, m or h, "
                              "such as 500ms or 2s")
            .arg(durationText(min), durationText(max), zero ? QStringLiteral(", or 0") : QString());
    // The cast cannot overflow, since the largest max passed in this code is 3600000.
    target = int(*ms);
    return {};
}

// The state of one parse. Rows write into out and the flags as options arrive, in whatever order
// they were given, so each parse needs a Reader of its own.
struct Reader {
    ParsedLogOptions out;
    // Whether the option was given is kept apart from its value, because a default in the options
    // would look the same. A scan without addresses takes all of them, and --assign refuses a list
    // that was given.
    bool portGiven = false;
    bool addressGiven = false;
    OptionTable table;

    // --list-ports, --scan and --assign are runs of their own: one at a time.
    QString runAs(CommissionOptions::Run run, const char *name);
    // The option that asked for the latest run, as the refusals name it.
    QString runName;
    // The first clash between two runs, held back until finishCommission() reports it; empty while
    // there is none.
    QString runConflict;

    Reader();
    Reader(const Reader &) = delete; // the rows hold this
    Reader &operator=(const Reader &) = delete;
    ParsedLogOptions finish(const QString &refused);
    QString finishCommission();
};

// One row per option: its name, its value, its help and what it takes.
Reader::Reader()
{
    // Names the option that the table's reader has to act on itself: the function in its row below
    // stores nothing.
    table.configOption = QStringLiteral("--config");
    table.rows = {
        {"--port", "PORT",
         "COMn (a ports-folder link, else the n-th USB adapter) or a device path such as "
         "/dev/ttyUSB0 (required); only that device is ever opened again",
         [this](const QString &v) {
             // A value of blanks only is empty after trimming, so it is refused and does not count
             // as a port.
             out.options.port = v.trimmed();
             portGiven = !out.options.port.isEmpty();
             return portGiven ? QString() : QStringLiteral("expected COMn or a device path");
         },
         "a port (COMn or a device path)"},
        {"--address", "LIST",
         QStringLiteral("module addresses and ranges, such as 1,2,5-8; each 1..%1 (required)")
             .arg(MaxBusAddress),
         [this](const QString &v) {
             // The options change only when the whole list parses; otherwise the reason left in
             // why becomes the refusal.
             QString why;
             const auto list = parseAddressList(v, MaxBusAddress, &why);
             if (list) {
                 out.options.addresses = *list;
                 addressGiven = true;
             }
             return why;
         },
         "a list of addresses such as 1,2,5-8"},
        {"--baud", "N",
         "line speed: " + numberListText(LineBauds) +
             "; --scan takes a list of them (default 9600)",
         [this](const QString &v) {
             // Several rates are accepted here for any run, because --scan may still follow on the
             // line. finishCommission() refuses them later where only one is allowed.
             QList<int> list;
             for (const QString &part : v.split(u',')) {
                 const auto n = wholeNumber(part.trimmed(), 10000000);
                 // A repeat is refused like an unknown rate, so 9600,9600 fails as a whole and
                 // nothing is stored.
                 if (!n || !isLineBaud(int(*n)) || list.contains(int(*n)))
                     return QStringLiteral("expected one of ") + numberListText(LineBauds) +
                            QStringLiteral(", or with --scan a list of them without repeats");
                 list << int(*n);
             }
             out.options.commission.bauds = list;
             // The list is not empty here: split() gives at least one part, and a bad part has
             // already returned. A single rate thus sets both baud, for logging, and the list the
             // commissioning runs use.
             out.options.baud = list.front();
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
        {"--frame-gap", "TIME",
         "more silence before each request than the 3.5 characters the line needs, for modules "
         "slow to turn round, such as 5ms, 0..1s (default 0)",
         [this](const QString &v) {
             // Zero is allowed through the flag and the range starts at 1, so 0..1000 ms is
             // accepted in all.
             return takeDuration(v, 1, MaxFrameGapMs, out.options.frameGapMs, true);
         },
         "a time such as 5ms"},
        {"--list-ports",
         "",
         "list the serial ports, each with the COMn the window and the logger count it as, its "
         "lasting names, its USB identity, and why it cannot be opened; then exit",
         [this](const QString &) {
             // Always an empty answer, even when another run was asked for before: that clash is
             // reported by finishCommission().
             return runAs(CommissionOptions::Run::ListPorts, "--list-ports");
         },
         {},
         {},
         true},
        {"--scan",
         "",
         "find the modules on --port: each address of --address (default 1-247) at each rate "
         "of --baud (default 4800,9600,115200), up to the first rate where modules answer; "
         "then exit",
         [this](const QString &) { return runAs(CommissionOptions::Run::Scan, "--scan"); },
         {},
         {},
         true},
        {"--all-bauds",
         "",
         "with --scan: go on through every rate after one where modules answer",
         [this](const QString &) {
             // Only noted here, so that it may stand before or after --scan; finishCommission()
             // checks that the two came together.
             out.options.commission.allBauds = true;
             return QString();
         },
         {},
         {},
         true},
        {"--assign",
         "OLD:NEW",
         QStringLiteral("give the module at address OLD the address NEW (each 1..%1) at --baud, "
                        "when nothing answers at NEW yet, and check that it answers there "
                        "afterwards; then exit")
             .arg(MaxBusAddress),
         [this](const QString &v) {
             // The answer can be dropped because runAs() returns an empty string in every case.
             runAs(CommissionOptions::Run::Assign, "--assign");
             const QStringList parts = v.split(u':');
             // Gives 0 for anything that is not an address from 1 up, which is free as a marker
             // because 0 is the broadcast address and not a module's.
             const auto number = [](const QString &t) {
                 const auto n = wholeNumber(t.trimmed(), MaxBusAddress);
                 return n && *n >= 1 ? int(*n) : 0;
             };
             CommissionOptions &c = out.options.commission;
             // "1:5" gives from 1 and to 5. "5" alone gives from 0 and to 5, which passes here and
             // is held to --broadcast in finishCommission(). "0:5" has two parts with from 0 and
             // is refused, as is "1:5:6" for its third part.
             c.from = parts.size() == 2 ? number(parts[0]) : 0;
             c.to = number(parts.back());
             if (parts.size() > 2 || c.to == 0 || (parts.size() == 2 && c.from == 0))
                 return QStringLiteral("expected OLD:NEW, two addresses 1..%1 (or NEW alone "
                                       "with --broadcast)")
                     .arg(MaxBusAddress);
             // Cannot strike NEW given alone, where from is 0 and to is at least 1.
             if (c.from == c.to)
                 return QStringLiteral("the new address is the old one");
             return QString();
         },
         "OLD:NEW, such as 1:5",
         {},
         true},
        {"--broadcast",
         "",
         "with --assign NEW: send the change to every module (address 0), as the window does; "
         "only when a scan at --baud finds exactly one module on the line",
         [this](const QString &) {
             out.options.commission.broadcast = true;
             return QString();
         },
         {},
         {},
         true},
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
    // Each function captures its own copy of the name, since it runs long after this loop has
    // ended; this stays valid because a Reader cannot be copied.
    for (const MqttOptionHelp &h : mqtt) {
        const QString name = QLatin1String(h.name);
        // The help field stays empty here, as logHelpText() adds the area's own text after the
        // table's.
        OptionRow row{name, QLatin1String(h.value), {}, [this, name](const QString &v) {
                          QString why;
                          return applyMqttOption(out.options.mqtt, name, v, &why) ? QString() : why;
                      }};
        row.ownMessages = true; // a URL or a password stays out of the message
        table.rows.append(row);
    }
    // The HTTP area's options, listed by its own help too.
    for (const char *name : {"--http", "--http-token-file", "--http-host"}) {
        // The name is copied into a QString for the function to keep, and picks the word for the
        // value; the token file is the case left over.
        const QString n = QLatin1String(name);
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

QString Reader::runAs(CommissionOptions::Run run, const char *name)
{
    // The same run asked for twice is no clash. With --scan and then --assign 1:2, runConflict
    // names both and c.run moves on to Assign, which has no effect since the conflict is returned
    // before c.run is looked at.
    CommissionOptions &c = out.options.commission;
    // Said once the whole command line is read, in words of its own.
    if (c.run != CommissionOptions::Run::None && c.run != run && runConflict.isEmpty())
        runConflict = QStringLiteral("%1 and %2 are runs of their own: give one of them")
                          .arg(runName, QLatin1String(name));
    c.run = run;
    // Set after the check above, which still needs the earlier run's name for its message.
    runName = QLatin1String(name);
    return {};
}

ParsedLogOptions Reader::finish(const QString &refused)
{
    // Returns a copy of out with the message in it, so the options read so far are still there
    // beside the error.
    const auto fail = [this](const QString &message) {
        out.error = message;
        return out;
    };
    // A refused option goes first, even before --help, because the rules below would judge values
    // that were only partly read.
    if (!refused.isEmpty())
        return fail(refused);
    // Ahead of the required options, so that --help or --version works alone.
    if (out.help || out.version)
        return out;
    // Runs for logging too, since it also refuses --all-bauds, --broadcast and several rates where
    // they do not apply.
    if (const QString why = finishCommission(); !why.isEmpty())
        return fail(why);
    // A commissioning run ends here: it has its own rule for the port, may do without --address
    // and takes no broker or HTTP settings.
    if (out.options.commission.run != CommissionOptions::Run::None)
        return out;
    if (!portGiven)
        return fail(QStringLiteral("option --port is required"));
    if (!addressGiven)
        return fail(QStringLiteral("option --address is required"));
    QString why;
    // Done last, as it needs the final port besides the host name and the environment.
    if (!finishMqttConfig(out.options.mqtt, QSysInfo::machineHostName(), out.options.port,
                          QProcessEnvironment::systemEnvironment(), &why))
        return fail(why);
    if (!finishHttpConfig(out.options.http, &why))
        return fail(why);
    return out;
}

// What a commissioning run needs, and the defaults it takes; empty when the
// run is the logging one or has what it needs.
QString Reader::finishCommission()
{
    using Run = CommissionOptions::Run;
    LogOptions &o = out.options;
    CommissionOptions &c = o.commission;
    // Has to come first: with two runs asked for, c.run holds just the later one and the rules
    // below would blame the wrong option.
    if (!runConflict.isEmpty())
        return runConflict;
    if (c.run != Run::Scan && c.allBauds)
        return QStringLiteral("option --all-bauds only applies to --scan");
    if (c.run != Run::Assign && c.broadcast)
        return QStringLiteral("option --broadcast only applies to --assign");
    // The list is empty without --baud, so the default rate passes.
    if (c.run != Run::Scan && c.bauds.size() > 1)
        return QStringLiteral("option --baud takes one rate, except with --scan");
    if (c.run == Run::None)
        return {};
    // Refused rather than ignored, so nobody expects a scan to publish what it finds.
    if (o.mqtt.enabled() || o.http.enabled())
        return QStringLiteral("%1 is a run of its own: --mqtt and --http do not apply")
            .arg(runName);
    // Listing opens no port of the user's choice, so it leaves before the port is required.
    if (c.run == Run::ListPorts)
        return {};
    if (!portGiven)
        return QStringLiteral("option %1 needs --port").arg(runName);
    if (c.run == Run::Scan) {
        if (o.print == PrintMode::Csv)
            return QStringLiteral("option --scan prints jsonl or text, not csv");
        // Cleared before filling, so that whatever the options hold by default does not appear
        // twice.
        if (!addressGiven) {
            o.addresses.clear();
            for (int a = 1; a <= MaxBusAddress; ++a)
                o.addresses << a;
        }
        // Left empty until now to tell a missing --baud from a given 9600: without it the scan
        // tries three rates, with it only those named.
        if (c.bauds.isEmpty())
            c.bauds = QList<int>(WindowBauds.begin(), WindowBauds.end());
        return {};
    }
    if (addressGiven)
        return QStringLiteral("option --assign takes its addresses as OLD:NEW, not --address");
    // Here from is 0 only when NEW stood alone, since the option's row has already refused a bad
    // OLD.
    if (c.from == 0 && !c.broadcast)
        return QStringLiteral("option --assign needs OLD:NEW, or NEW alone with --broadcast");
    // From here on an assignment has exactly one rate in the list, the default if none was given.
    if (c.bauds.isEmpty())
        c.bauds = {o.baud};
    return {};
}

} // namespace

QString logHelpText(const QString &interfaceDoc)
{
    // Made only for its table; no option is read and finish() is not called, so the missing port
    // does not matter.
    const Reader r;
    return QStringLiteral("Usage: quorvel-log --port PORT --address LIST [OPTION]...\n"
                          "       quorvel-log --list-ports\n"
                          "       quorvel-log --scan --port PORT [--baud LIST] [--address LIST]\n"
                          "       quorvel-log --assign OLD:NEW --port PORT [--baud N]\n"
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
               "--list-ports, --scan and --assign are runs of their own that end by themselves:\n"
               "0 when done, 1 when refused or nothing was found, 2 for bad options.\n"
               "\n"
               "Example: quorvel-log --port COM1 --address 1-3 --out ~/readings\n"
               "         quorvel-log --scan --port COM1 --baud 9600 --timeout 50ms\n"
               "         quorvel-log --assign 1:2 --port COM1\n") +
           mqttHelpText() + httpHelpText() +
           QStringLiteral("\nThe machine interfaces (JSON lines, MQTT, HTTP): %1\n")
               .arg(interfaceDoc);
}

QString interfaceDocPath(const QString &programDir)
{
    // cleanPath() takes out ".." steps in the text alone, without looking at the disk; the check
    // below does that.
    const QString installed = QDir::cleanPath(
        programDir + QStringLiteral("/" QUORVEL_DOCDIR_FROM_BINDIR "/interface.md"));
    // The fallback is wording for the help's last line and not a path to open.
    return QFileInfo(installed).isFile() ? installed
                                         : QStringLiteral("docs/interface.md in the source");
}

ParsedLogOptions parseLogOptions(const QStringList &args)
{
    Reader r;
    // readOptions() runs before the body of finish(), as its result is the argument, so finish()
    // sees the flags and values already filled in.
    return r.finish(readOptions(r.table, args));
}

ParsedLogOptions parseLogConfigText(const QByteArray &text, const QString &fileName)
{
    Reader r;
    // The text is held to the same closing rules as a command line: one for a logging run that
    // leaves out the port or the addresses is refused, not taken as a partial set.
    return r.finish(readConfigText(r.table, text, fileName));
}
