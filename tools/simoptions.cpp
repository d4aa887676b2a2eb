/*
 * Turns the command line into ParsedOptions and prints the help from the same rows. Reader holds
 * three groups of option rows whose handlers write straight into its own ParsedOptions through the
 * take... helpers. Each helper returns an empty string for success or the text of the refusal.
 * parseOptions runs the rows over the arguments first and then calls Reader::finish for the checks
 * that need several options at once, since these can come in any order.
 */
#include "tools/simcore.h"

#include "options/optiontable.h"
#include "serial/core/commsettings.h"
#include "serial/core/portmap.h"

#include <algorithm>
#include <array>

namespace sim
{

namespace
{

// Any address byte the window can poll: a module plays whatever it is set to.
constexpr int MaxModuleAddress = 255;

// A whole number for target within min..max; the refusal says the range.
template <typename T> QString takeNumber(const QString &value, long min, long max, T &target)
{
    // The upper bound is left to wholeNumber and only the lower one is tested here. The cast to T
    // below does not check anything, so min and max must lie within T, as 0..65535 does for a
    // uint16_t register. A refusal leaves target as it was.
    const auto v = wholeNumber(value.trimmed(), max);
    if (!v || *v < min)
        return QStringLiteral("expected a whole number %1..%2").arg(min).arg(max);
    target = T(*v);
    return {};
}

QString takeDuration(const QString &value, qint64 max, int &target)
{
    const auto ms = parseDurationMs(value.trimmed());
    // The caller's max must fit an int because of the cast below; the largest one used is 60000.
    if (!ms || *ms > max)
        return QStringLiteral("expected a time 0..%1: milliseconds, or with ms, s, m or h")
            .arg(durationText(max));
    target = int(*ms);
    return {};
}

// Passing MaxModuleAddress as the limit is what lets the list be narrowed to bytes without losing
// part of an address. On failure the reason is expected in error, because takeAddresses reports
// nothing else.
std::optional<std::vector<uint8_t>> addressList(const QString &text, QString *error)
{
    const auto list = parseAddressList(text, MaxModuleAddress, error);
    if (!list)
        return std::nullopt;
    return std::vector<uint8_t>(list->begin(), list->end());
}

// "N:" in front of a value names the one module it is for; `text` is left
// with what follows the colon.
QString takeModulePrefix(QString &text, std::optional<uint8_t> &module)
{
    // Without a colon, module stays empty and the value applies to the whole bus. "2:5000,100,500"
    // sets module to 2 and leaves "5000,100,500" in text.
    const qsizetype colon = text.indexOf(u':');
    if (colon < 0)
        return {};
    // Address 0 is refused because Options::bauds uses it for every module not named, so "0:9600"
    // must not pass as a module of its own.
    const auto a = wholeNumber(text.left(colon).trimmed(), MaxModuleAddress);
    if (!a || *a < 1)
        return QStringLiteral("expected an address 1..%1 before the colon").arg(MaxModuleAddress);
    module = uint8_t(*a);
    text = text.mid(colon + 1);
    return {};
}

QString takeValues(const QString &value, Options &o)
{
    QString text = value;
    std::optional<uint8_t> module;
    if (QString why = takeModulePrefix(text, module); !why.isEmpty())
        return why;
    // Filled locally first, so that a bad number halfway leaves the options untouched. Numbers
    // left out at the end stay zero: "5000,100,500" gives 5000, 100, 500, 0, 0.
    std::array<uint16_t, 5> values{};
    const QStringList parts = text.split(u',');
    if (parts.size() < 3 || parts.size() > 5)
        return QStringLiteral("expected 3 to 5 numbers separated by commas");
    // The size test above keeps k within the five values. The faulty part is quoted in the
    // refusal, since the range alone would not tell which number is meant.
    for (qsizetype k = 0; k < parts.size(); ++k)
        if (const QString why = takeNumber(parts[k], 0, 65535, values[size_t(k)]); !why.isEmpty())
            return QStringLiteral("'%1': ").arg(parts[k]) + why;
    // A value without a prefix replaces the common set, while one with a prefix is added to the
    // list that valuesFor searches before it falls back to that set.
    if (module)
        o.moduleValues.push_back({*module, values});
    else
        o.values = values;
    return {};
}

QString takeBaud(const QString &value, Options &o)
{
    QString text = value;
    std::optional<uint8_t> module;
    if (QString why = takeModulePrefix(text, module); !why.isEmpty())
        return why;
    // The bound keeps the number within an int for isLineBaud; the real choice of rates is made by
    // that test.
    const auto baud = wholeNumber(text.trimmed(), 10000000);
    // The rates a master can set the terminal to, as the logger offers them.
    if (!baud || !isLineBaud(int(*baud)))
        return QStringLiteral("expected one of ") + numberListText(LineBauds);
    // An entry without a prefix is stored under 0, which baudFor takes as the rate for modules
    // without an entry of their own.
    o.bauds.emplace_back(module.value_or(0), int(*baud));
    return {};
}

// The new list replaces the old one, so of two --silent options the later counts. An empty return
// means success, and target is changed only then.
QString takeAddresses(const QString &value, std::vector<uint8_t> &target)
{
    QString why;
    if (const auto list = addressList(value, &why))
        target = *list;
    return why;
}

// Cannot fail; it returns the empty string so that a switch's handler can be a single expression.
QString switchOn(bool &flag)
{
    flag = true;
    return {};
}

// Collects the results and owns the rows that fill them. The handlers keep pointers or references
// into this object, so a table made from it must not be used after the Reader is gone.
struct Reader {
    ParsedOptions out;
    // Whether --split and --gap were given has to be kept apart from their values: the defaults 1
    // and 20 can also be typed, and finish needs to know the difference.
    bool splitGiven = false;
    bool gapGiven = false;
    QList<OptionRow> module, faults, other; // as the help groups them

    Reader();
    Reader(const Reader &) = delete; // the rows hold this
    Reader &operator=(const Reader &) = delete;
    OptionTable table() const { return {module + faults + other, {}}; }
    QString finish() const;
};

Reader::Reader()
{
    // The reference stays valid in the handlers after the constructor returns, because it refers
    // to the member and not to a local.
    Options &o = out.options;
    // The defaults and ranges in the help texts are plain words, not taken from Options or from
    // the handlers' limits. A change to either has to be repeated here.
    module = {
        {"--address", "LIST",
         "own bus address, 1..255 (default 1); a list such as 1,2,5-8 plays that many modules "
         "on the one line",
         [this](const QString &v) {
             QString why;
             if (const auto list = addressList(v, &why)) {
                 // Both fields are set together so that address stays the first of addresses;
                 // front() relies on a parsed list having at least one entry.
                 out.options.addresses = *list;
                 out.options.address = list->front();
             }
             return why;
         }},
        {"--values", "[N:]V,I,P[,R3,R4]",
         "registers 0..4: millivolts, microamperes, milliwatts and two more, each 0..65535 "
         "(default 12345,123,1234); with N: for module N only (may be repeated)",
         [&o](const QString &v) { return takeValues(v, o); }},
        {"--drift", "", "let the readings move slowly around those values",
         [&o](const QString &) { return switchOn(o.drift); }},
        {"--baud", "[N:]RATE",
         "answer only while the master has set the terminal to RATE (1200..115200), as a "
         "module set to its own rate does; with N: for module N only (may be repeated; "
         "default: any rate)",
         [&o](const QString &v) { return takeBaud(v, o); }},
    };
    // Where 0 means "off" in Options, as for --garbage and --line-baud, the lowest number accepted
    // lies above it, so leaving the option out is the way to get that state.
    faults = {
        {"--no-reply", "", "never answer", [&o](const QString &) { return switchOn(o.noReply); }},
        {"--delay", "TIME", "wait TIME before answering (0..60s)",
         [&o](const QString &v) { return takeDuration(v, 60000, o.delayMs); }},
        {"--split", "N", "send each answer in N pieces (1..256)",
         [this](const QString &v) {
             splitGiven = true;
             return takeNumber(v, 1, 256, out.options.split);
         }},
        {"--gap", "TIME", "pause between those pieces (default 20ms; 0..60s)",
         [this](const QString &v) {
             gapGiven = true;
             return takeDuration(v, 60000, out.options.gapMs);
         }},
        {"--bad-crc", "", "send answers with a wrong CRC",
         [&o](const QString &) { return switchOn(o.badCrc); }},
        {"--stray-byte", "", "send one extra byte (00) before each answer",
         [&o](const QString &) { return switchOn(o.strayByte); }},
        {"--garbage", "RATE", "send RATE random bytes per second all the time (1..100000)",
         [&o](const QString &v) { return takeNumber(v, 1, 100000, o.garbagePerSecond); }},
        {"--silent", "LIST", "the modules in LIST never answer (default: none)",
         [&o](const QString &v) { return takeAddresses(v, o.silent); }},
        {"--twin", "LIST",
         "a second module at each address in LIST, reading a few counts apart: both answer "
         "at once and their answers collide on the line",
         [&o](const QString &v) { return takeAddresses(v, o.twins); }},
        {"--echo", "",
         "send each request back at once, before any answer, as an adapter that "
         "hears its own sending does",
         [&o](const QString &) { return switchOn(o.echo); }},
        {"--turnaround", "TIME",
         "the modules need TIME of silence after an answer on the line: every other request "
         "that comes sooner goes unheard, as where it is a close thing (0..10s)",
         [&o](const QString &v) { return takeDuration(v, 10000, o.turnaroundMs); }},
        {"--line-baud", "N",
         "answer when the request and the answer would have crossed a wire at N baud, 10 bits "
         "a byte, 300..1000000 (default: at once)",
         [&o](const QString &v) { return takeNumber(v, 300, 1000000, o.lineBaud); }},
    };
    other = {
        {"--link", "COMn",
         "make port COMn (COM1..COM999) of the tool this terminal, by a link in the user's "
         "ports folder ($XDG_CONFIG_HOME/quorvel/ports, or ~/.config/quorvel/ports); removed "
         "again on exit",
         [&o](const QString &v) {
             if (!parseComPort(v))
                 return QStringLiteral("expected COM1..COM999");
             // The name is kept as typed; parseComPort serves only as a check here.
             o.link = v;
             return QString();
         },
         "a port name (COM1..COM999)"},
        {"--log-requests", "FILE",
         "write the arrival time of each request to FILE, one line each, in milliseconds of the "
         "monotonic clock; with several modules, followed by the request's address",
         [&o](const QString &v) {
             o.logFile = v;
             return QString();
         },
         "a file name"},
        {"--help",
         "",
         "show this help and exit",
         [this](const QString &) { return switchOn(out.help); },
         {},
         "-h"},
        {"--version", "", "show the version and exit",
         [this](const QString &) { return switchOn(out.version); }},
    };
}

// Returns the first conflict found, or an empty string. It has to wait for the last argument:
// "--values 2:5000,100,500 --address 1-3" is valid although module 2 is named before it is on the
// bus.
QString Reader::finish() const
{
    const Options &o = out.options;
    const auto onBus = [&o](uint8_t a) {
        return std::find(o.addresses.begin(), o.addresses.end(), a) != o.addresses.end();
    };
    const QList<int> bus(o.addresses.begin(), o.addresses.end());
    const auto notOnBus = [&](const char *option, uint8_t a) {
        return QStringLiteral("option %1 names module %2, which is not on the bus (--address %3)")
            .arg(QLatin1String(option))
            .arg(a)
            .arg(addressListText(bus));
    };
    for (const ModuleValues &m : o.moduleValues)
        if (!onBus(m.address))
            return notOnBus("--values", m.address);
    // With no --address the bus is module 1 alone, so "--silent 3" by itself is refused instead of
    // being ignored.
    for (const uint8_t a : o.silent)
        if (!onBus(a))
            return notOnBus("--silent", a);
    for (const uint8_t a : o.twins)
        if (!onBus(a))
            return notOnBus("--twin", a);
    // Address 0 is let through as the entry for all modules; it is never on the bus and would
    // otherwise refuse a plain "--baud 9600".
    for (const auto &[a, baud] : o.bauds)
        if (a != 0 && !onBus(a))
            return notOnBus("--baud", a);
    if (gapGiven && !splitGiven)
        return QStringLiteral("--gap only applies together with --split");
    return {};
}

} // namespace

QString helpText()
{
    // A Reader is built just for its rows and no handler runs, so an option added there appears in
    // the help without a change here.
    const Reader r;
    return QStringLiteral(
               "Usage: quorvel-sim [OPTION]...\n"
               "Simulates the DC meter module on a pseudo-terminal, so that the tool can be\n"
               "run without hardware. Prints the terminal's path on one line, then serves\n"
               "until interrupted (Ctrl+C) or terminated.\n"
               "\n"
               "The module answers function 3 (read holding registers 0..7, 1 to 8 at a\n"
               "time) at its own address, and function 6 (write register 0: new address)\n"
               "at its own address or broadcast, with the echo of the request, while\n"
               "the terminal is set to its rate (--baud). Requests\n"
               "with a bad CRC and requests for other addresses get no answer; other\n"
               "functions and registers get a Modbus exception reply.\n"
               "\n"
               "Module:\n") +
           optionHelp(r.module) + QStringLiteral("\nFaults:\n") + optionHelp(r.faults) +
           QStringLiteral("\nOther:\n") + optionHelp(r.other) +
           QStringLiteral(
               "\n"
               "A TIME is a number of milliseconds, or one with the unit ms, s, m or h.\n"
               "\n"
               "Examples: quorvel-sim --drift --link COM1\n"
               "          quorvel-sim --address 1-3 --values 2:5000,100,500 --silent 3\n"
               "          quorvel-sim --address 1,5 --twin 5 --baud 5:19200 --echo\n");
}

ParsedOptions parseOptions(const QStringList &args)
{
    Reader r;
    QString refused = readOptions(r.table(), args);
    // Help and version skip the cross-checks, so "--help --gap 5" still shows the help. An earlier
    // refusal is kept, as finish would overwrite it.
    if (refused.isEmpty() && !r.out.help && !r.out.version)
        refused = r.finish();
    r.out.error = refused;
    return r.out;
}

} // namespace sim
