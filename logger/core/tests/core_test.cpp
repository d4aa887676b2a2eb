// The logger's plain rules: options, address lists, configuration files,
// the cadence, reply framing and judging, and what it prints.
#include "logger/core/buscycle.h"
#include "logger/core/logformat.h"
#include "logger/core/logoptions.h"
#include "logger/reading/reading.h"

#include "protocol/core/modbus.h"
#include "serial/core/hextext.h"
#include "testing/scratch.h"
#include "testing/waituntil.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>
#include <algorithm>
#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <time.h>

namespace
{
// fromHex skips characters that are not hex digits, so frames can be written with spaces: "01 03
// 0A" gives three bytes and "" an empty array.
QByteArray bytes(const char *hex)
{
    return QByteArray::fromHex(QByteArray(hex));
}
} // namespace

// Runs two tables through parseLogOptions: accepted command lines with a check on the resulting
// options, and refused ones with a part of the message. Zero is a special case for the interval: 0
// is accepted, while 10ms is refused as below the 50ms floor.
TEST(LogOptions, CommandLines)
{
    // The smallest command line that is accepted. Rows append to it, so a row that repeats
    // --address or --baud also shows that the later value replaces the earlier one.
    const QStringList base{"--port", "COM1", "--address", "1"};
    const struct {
        QStringList args;
        std::function<bool(const LogOptions &)> check;
    } good[] = {
        {base,
         [](const LogOptions &o) {
             // Only the port and the address were given, so the other values compared here are the
             // defaults. Changing a default means changing this row and the help test below.
             return o.port == "COM1" && o.addresses == QList<int>{1} && o.baud == 9600 &&
                    o.intervalMs == 500 && o.timeoutMs == 200 && o.outDir == "." &&
                    o.print == PrintMode::None;
         }},
        {base + QStringList{"--baud", "19200", "--interval", "2s", "--timeout", "50"},
         [](const LogOptions &o) {
             return o.baud == 19200 && o.intervalMs == 2000 && o.timeoutMs == 50;
         }},
        // One syntax for both times.
        {base + QStringList{"--interval", "750", "--timeout", "5s"},
         [](const LogOptions &o) { return o.intervalMs == 750 && o.timeoutMs == 5000; }},
        {base + QStringList{"--interval", "1.5s", "--timeout", "250ms"},
         [](const LogOptions &o) { return o.intervalMs == 1500 && o.timeoutMs == 250; }},
        {base + QStringList{"--interval", "1h", "--timeout", "10s"},
         [](const LogOptions &o) { return o.intervalMs == 3600000 && o.timeoutMs == 10000; }},
        {{"--port=/dev/ttyUSB0", "--address=1,2,5-8", "--out=/srv/x", "--print=jsonl"},
         [](const LogOptions &o) {
             return o.port == "/dev/ttyUSB0" && o.addresses == QList<int>{1, 2, 5, 6, 7, 8} &&
                    o.outDir == "/srv/x" && o.print == PrintMode::Jsonl;
         }},
        {base + QStringList{"--print", "csv", "--address", "240-247"},
         [](const LogOptions &o) {
             // The range counts both ends, 247 - 240 + 1 = 8. A ninth entry would mean that the 1
             // from the base list had been kept.
             return o.print == PrintMode::Csv && o.addresses.size() == 8 &&
                    o.addresses.back() == 247;
         }},
        // Cycles one after the other.
        {base + QStringList{"--interval", "0"},
         [](const LogOptions &o) { return o.intervalMs == 0; }},
        {base + QStringList{"--interval", "0ms"},
         [](const LogOptions &o) { return o.intervalMs == 0; }},
    };
    for (const auto &c : good) {
        // An empty error is the sign of success. Both expectations go on after a failure, so one
        // run reports each bad row, with its arguments joined for the message.
        const ParsedLogOptions p = parseLogOptions(c.args);
        EXPECT_TRUE(p.error.isEmpty())
            << c.args.join(' ').toStdString() << ": " << p.error.toStdString();
        EXPECT_TRUE(c.check(p.options)) << c.args.join(' ').toStdString();
    }

    // Each refusal names the option at fault.
    const struct {
        // A row may give only a fragment of the message, since it is matched with contains. Rows
        // without base leave out a required option or its value on purpose.
        QStringList args;
        const char *said;
    } bad[] = {
        {{"--address", "1"}, "option --port is required"},
        {{"--port", "COM1"}, "option --address is required"},
        {{"--port"}, "option --port needs a port"},
        {{"--port", "--address", "1"},
         "option --port needs a port (COMn or a device path) before "
         "'--address'"},
        {{"--port", "COM1", "--address", "--baud", "9600"}, "option --address needs a list"},
        {base + QStringList{"--address", "0"}, "for --address: address 0 is outside 1..247"},
        {base + QStringList{"--address", "248"}, "for --address: address 248 is outside 1..247"},
        {base + QStringList{"--address", "4-2"}, "for --address: range '4-2' runs backwards"},
        {base + QStringList{"--baud", "9601"},
         "for --baud: expected one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200"},
        {base + QStringList{"--baud"}, "option --baud needs a baud rate"},
        {base + QStringList{"--interval", "10ms"}, "for --interval: expected a time 50ms..1h"},
        {base + QStringList{"--interval", "2h"}, "for --interval: expected a time 50ms..1h"},
        {base + QStringList{"--interval", "soon"}, "for --interval"},
        {base + QStringList{"--timeout", "5"}, "for --timeout: expected a time 10ms..10s"},
        {base + QStringList{"--timeout", "11s"}, "for --timeout: expected a time 10ms..10s"},
        {base + QStringList{"--timeout", "5 s"}, "for --timeout"},
        {base + QStringList{"--print", "xml"}, "for --print"},
        {base + QStringList{"--out", ""}, "option --out needs a folder"},
        {base + QStringList{"--config", "/nonexistent/log.conf"},
         "option --config: cannot read '/nonexistent/log.conf'"},
        {base + QStringList{"--frobnicate"}, "unknown option '--frobnicate'"},
        {base + QStringList{"extra"}, "unexpected argument 'extra'"},
        {{"--help=yes"}, "option --help takes no value"},
    };
    for (const auto &c : bad) {
        const ParsedLogOptions p = parseLogOptions(c.args);
        EXPECT_TRUE(p.error.contains(QString::fromUtf8(c.said)))
            << c.args.join(' ').toStdString() << " -> '" << p.error.toStdString() << "'";
    }
    // Help is recognised although --port and --address are absent, so the check for required
    // options must not hide it.
    EXPECT_TRUE(parseLogOptions({"--help"}).help);
    EXPECT_TRUE(parseLogOptions({"-h"}).help);
}

TEST(LogOptions, HelpNamesTheInterfacesDocumentWhereItIsInstalled)
{
    // A prefix with the program in bin/ and the document where the package
    // puts it: the help names that file; without it, the source's copy.
    QTemporaryDir prefix;
    ASSERT_TRUE(prefix.isValid());
    const QString bin = prefix.path() + QStringLiteral("/bin");
    const QString docDir = prefix.path() + QStringLiteral("/share/doc/quorvel");
    // Asked before the folders exist, and again with the same argument once the document is there.
    // The answer must therefore come from the disk on each call; a result remembered from the
    // first call would fail the second expectation.
    EXPECT_EQ(interfaceDocPath(bin), QStringLiteral("docs/interface.md in the source"));
    ASSERT_TRUE(QDir().mkpath(bin) && QDir().mkpath(docDir));
    QFile doc(docDir + QStringLiteral("/interface.md"));
    // Opening for writing creates the file. It stays empty, because only its presence matters to
    // the lookup.
    ASSERT_TRUE(doc.open(QIODevice::WriteOnly));
    doc.close();
    EXPECT_EQ(interfaceDocPath(bin), doc.fileName());
    EXPECT_TRUE(
        logHelpText(doc.fileName()).contains(QStringLiteral("HTTP): ") + doc.fileName() + '\n'));
}

TEST(LogOptions, HelpListsEveryOptionWithItsDefault)
{
    // The option lines of the help: "  --name VALUE   text", each option once.
    const QString help = logHelpText();
    // Group 1 is the long name and group 2 the text after at least two spaces; one value word may
    // stand between them. MultilineOption lets ^ and $ match at each line, and a wrapped line,
    // indented further, does not match because a dash must follow the first two spaces.
    static const QRegularExpression optionLine(
        QStringLiteral("^  (?:-h, )?(--[a-z-]+)(?: \\S+)?(?: {2,}(.*))?$"),
        QRegularExpression::MultilineOption);
    QStringList listed;
    QMap<QString, QString> text;
    for (auto m = optionLine.globalMatch(help); m.hasNext();) {
        const auto match = m.next();
        listed << match.captured(1);
        text[match.captured(1)] = match.captured(2);
    }
    // The names that must be listed. The help may list more, and those are covered by the loop
    // below, which feeds each listed name back to the parser.
    const QStringList own = {"--port", "--address", "--baud",   "--interval", "--timeout",
                             "--out",  "--print",   "--config", "--help"};
    for (const QString &name : own)
        EXPECT_TRUE(listed.contains(name)) << name.toStdString();
    // removeDuplicates returns how many entries it removed, so 0 means that no option is described
    // twice.
    EXPECT_EQ(listed.removeDuplicates(), 0);
    // Every option listed is one the command line takes.
    for (const QString &name : listed)
        EXPECT_FALSE(parseLogOptions({name}).error.contains("unknown option"))
            << name.toStdString();
    EXPECT_TRUE(help.contains("\n  -h, --help ")) << help.toStdString();

    // The defaults as the options' own lines give them (the text may wrap).
    const auto after = [&](const QString &name) {
        // The leading line break and two spaces tie the search to an option's own line, so a
        // mention of the name inside another option's text is not found. The trailing space keeps
        // a longer name with the same start from matching.
        const qsizetype at = help.indexOf("\n  " + name + ' ');
        // Starting at at + 1 steps over this option's own line break; otherwise the search would
        // find the same line again and the cut would be empty.
        const qsizetype next = help.indexOf(QRegularExpression("\n  -"), at + 1);
        // simplified turns line breaks and runs of spaces into single spaces, so a default that
        // wraps onto the next line still compares as one phrase.
        return help.mid(at, next - at).simplified();
    };
    EXPECT_TRUE(after("--baud").endsWith("(default 9600)")) << after("--baud").toStdString();
    EXPECT_TRUE(after("--interval").endsWith("(default 500ms)"));
    EXPECT_TRUE(after("--timeout").endsWith("(default 200ms)"));
    EXPECT_TRUE(after("--out").endsWith("(default: the current folder)"));
    EXPECT_TRUE(after("--print").contains("(default: none;"));
    EXPECT_TRUE(after("--port").contains("(required)"));
    EXPECT_TRUE(after("--address").endsWith("each 1..247 (required)"));
}

// Covers the spellings a line may have: the key followed by a tab, a space or an equals sign, with
// or without leading dashes, plus blank lines and comments. It then goes from text in memory to
// real files reached through --config.
TEST(ConfigFile, LinesAsOptions)
{
    // What a service's file says, and what comes of it.
    const ParsedLogOptions p = parseLogConfigText("# bench 3\n"
                                                  "port\t/dev/ttyUSB0\n"
                                                  "\n"
                                                  "address = 1,2  # two modules\n"
                                                  "  --interval=1s\n"
                                                  "timeout 300\n"
                                                  "out /srv/bench readings\n"
                                                  "print jsonl\n",
                                                  "/etc/quorvel/log-a.conf");
    ASSERT_EQ(p.error, QString());
    EXPECT_EQ(p.options.port, "/dev/ttyUSB0");
    EXPECT_EQ(p.options.addresses, (QList<int>{1, 2}));
    EXPECT_EQ(p.options.intervalMs, 1000);
    EXPECT_EQ(p.options.timeoutMs, 300);
    // The value runs to the end of the line, so a space inside a path is kept. For the same reason
    // "timeout 5 s" below is refused as the single value '5 s'.
    EXPECT_EQ(p.options.outDir, "/srv/bench readings");
    EXPECT_EQ(p.options.print, PrintMode::Jsonl);

    // Every refusal names the file and the line; nothing stops "successfully".
    const struct {
        // A QByteArray and not a C string, because one row holds a zero byte. That row passes its
        // length explicitly; without it the text would end at the zero and the control character
        // would never reach the parser.
        QByteArray text;
        const char *said;
    } bad[] = {
        {"port COM1\naddress 1\nhelp\n", "log-a.conf:3: 'help' is not a configuration key"},
        {"port COM1\naddress 1\nversion\n", "log-a.conf:3: 'version' is not a configuration key"},
        {"port COM1\naddress 1\naddress 2\n", "log-a.conf:3: 'address' is given twice"},
        {QByteArray("port /dev/non\0exist\naddress 1\n", 28),
         "log-a.conf:1: a control character (0x00)"},
        {"port COM1\naddress 1\ntimeout 5 s\n", "log-a.conf:3: invalid value '5 s' for --timeout"},
        {"port COM1\naddress 1\nbaud\t\n", "log-a.conf:3: option --baud needs a baud rate"},
        {"port COM1\naddress 1-300\n", "log-a.conf:2: invalid value '1-300' for --address"},
        {"port COM1\n", "option --address is required"},
    };
    for (const auto &c : bad) {
        // The second argument supplies the file name that the messages carry. Line numbers count
        // from 1, so a fault in the third line reads log-a.conf:3.
        const ParsedLogOptions q = parseLogConfigText(c.text, "/etc/quorvel/log-a.conf");
        EXPECT_TRUE(q.error.contains(QString::fromUtf8(c.said))) << q.error.toStdString();
        EXPECT_FALSE(q.help);
    }

    QTemporaryDir dir;
    const QString path = dir.filePath("log-a.conf");
    ASSERT_TRUE(writeFile(path, "port COM2\naddress\t3-4\ntimeout = 100\n"));
    // Later options on the command line win over the file.
    const ParsedLogOptions r = parseLogOptions({"--config", path, "--timeout", "150"});
    ASSERT_TRUE(r.error.isEmpty()) << r.error.toStdString();
    EXPECT_EQ(r.options.port, "COM2");
    EXPECT_EQ(r.options.addresses, (QList<int>{3, 4}));
    EXPECT_EQ(r.options.timeoutMs, 150);

    // A line without its value takes nothing from the next line, and the
    // message says the file and the line.
    const QString bad2 = dir.filePath("bad.conf");
    ASSERT_TRUE(writeFile(bad2, "address 1\nport\naddress 1\n"));
    EXPECT_EQ(parseLogOptions({"--config", bad2}).error,
              bad2 + ":2: option --port needs a port (COMn or a device path)");

    // A FIFO is refused at once, in one line naming the option.
    const QString fifo = dir.filePath("fifo.conf");
    // Opening a FIFO for reading normally blocks until a writer appears, and this test provides
    // none. If the file type were not checked before a blocking open, the test would hang here
    // instead of failing.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_EQ(parseLogOptions({"--config", fifo}).error,
              "option --config: cannot read '" + fifo + "': not a regular file but a FIFO");
    // So is a file far larger than any configuration, without being read
    // (sparse: it takes no disk).
    const QString huge = dir.filePath("huge.conf");
    {
        QFile f(huge);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // 303,000,000 bytes against a limit of 1 MiB, which is 1,048,576. resize only sets the
        // length, and no data is written.
        ASSERT_TRUE(f.resize(303LL * 1000 * 1000));
    }
    EXPECT_EQ(parseLogOptions({"--config", huge}).error,
              "option --config: cannot read '" + huge + "': larger than 1 MiB");
}

TEST(BusTiming, LineTimeAndWarning)
{
    // 23 bytes and 3.5 characters of silence, 10 bits each, at 9600 baud.
    EXPECT_NEAR(exchangeLineMs(9600), 26.5 * 10 * 1000 / 9600, 1e-9);
    EXPECT_NEAR(cycleLineMs(8, 9600), 8 * exchangeLineMs(9600), 1e-9);
    // The gap is rounded up to whole nanoseconds so that it is never shorter than 3.5 characters:
    // 35 bits at 9600 baud take 3645833.3 ns, which gives 3645834, and at 115200 baud 303819.4
    // gives 303820.
    EXPECT_EQ(frameGapNs(9600), 3645834);
    EXPECT_EQ(frameGapNs(115200), 303820);
    // One exchange takes about 27.6 ms at 9600 baud. Sixteen need about 442 ms and fit into 500
    // ms, so there is no warning; 32 need 883.3 ms, which the warning rounds up to 884.
    EXPECT_TRUE(cycleWarning(16, 9600, 500).isEmpty());
    const QString w = cycleWarning(32, 9600, 500);
    EXPECT_TRUE(w.contains("884 ms")) << w.toStdString();
    EXPECT_TRUE(w.contains("500 ms")) << w.toStdString();
}

TEST(BusTiming, CadenceKeepsItsGridAndCountsMissedCycles)
{
    constexpr qint64 ms = 1000000;
    // Times are plain nanosecond numbers passed in by the test, so no real clock is involved.
    // start fixes the grid at 1000 ms, with later starts at 1500, 2000, 2500 and so on; next takes
    // the time a cycle ended and returns the following start.
    Cadence c(500 * ms);
    c.start(1000 * ms);
    // A cycle that ends in time: the next one starts on the grid.
    EXPECT_EQ(c.next(1100 * ms), 1500 * ms);
    // Late wake-ups do not shift the grid.
    EXPECT_EQ(c.next(1620 * ms), 2000 * ms);
    EXPECT_EQ(c.missed(), 0u);
    // A cycle that overran two starts: those are skipped and counted.
    EXPECT_EQ(c.next(3100 * ms), 3500 * ms);
    // The cycle that began at 2000 ms ended at 3100 ms, past the starts at 2500 and 3000. Those
    // two are counted as missed and the cadence resumes at 3500, still on the grid.
    EXPECT_EQ(c.missed(), 2u);
    // Ending exactly on a start is in time for it.
    EXPECT_EQ(c.next(4000 * ms), 4000 * ms);
    EXPECT_EQ(c.missed(), 2u);
    // start counts as the first cycle and each of the four calls of next adds one. Missed starts
    // are not included.
    EXPECT_EQ(c.cycles(), 5u);
}

TEST(BusTiming, IntervalZeroStartsEachCycleAtOnce)
{
    // With no interval there is no grid to keep: next returns the time it is given, nothing can be
    // missed, and the count is still one for start plus one for each next.
    Cadence c(0);
    c.start(5);
    EXPECT_EQ(c.next(100), 100);
    EXPECT_EQ(c.next(250), 250);
    EXPECT_EQ(c.missed(), 0u);
    EXPECT_EQ(c.cycles(), 3u);
}

// Modules 1 and 2 answer, 3 to 5 fall silent at once: from the second
// cycle on, at most one of them is tried a cycle, behind the live ones;
// after three misses each is backed off, ever less often up to every 10 s,
// and one that answers is back in every cycle at once.
TEST(BusTiming, SilentModulesBackedOffInTurn)
{
    constexpr qint64 ms = 1000000;
    constexpr qint64 interval = 500 * ms;
    // The plan works with indices 0 to 4, not bus addresses, so index 4 is the fifth module.
    PollPlan plan(5);
    qint64 now = 0;
    std::vector<std::vector<int>> cycles;
    std::map<int, std::vector<qint64>> tries;
    const auto run = [&](qint64 until, bool fifthAnswers) {
        // now lives outside the lambda, so a second call carries on in simulated time where the
        // first stopped. The end is exclusive: 60000 ms at 500 ms a cycle gives 120 cycles, the
        // last at 59500.
        for (; now < until; now += interval) {
            const std::vector<int> order = plan.cycle(now);
            cycles.push_back(order);
            for (int i : order) {
                tries[i].push_back(now / ms);
                // Each index the plan hands out is reported back as answered or failed before the
                // next cycle is asked for, since the plan's later choices rest on these reports. A
                // failure is reported 100 ms after the cycle's start, as if a timeout had run out.
                if (i < 2 || (i == 4 && fifthAnswers))
                    plan.answered(i);
                else
                    plan.failed(i, now + 100 * ms);
            }
        }
    };
    run(60000 * ms, false);
    EXPECT_EQ(cycles[0], (std::vector<int>{0, 1, 2, 3, 4}));
    // The first cycle tries all five, as nothing is known yet. After it a cycle holds the two live
    // modules, in order and in front, and at most one silent one, so silent modules cost at most
    // one timeout a cycle.
    for (size_t k = 1; k < cycles.size(); ++k) {
        const std::vector<int> &order = cycles[k];
        ASSERT_GE(order.size(), 2u) << k;
        ASSERT_LE(order.size(), 3u) << k;
        EXPECT_EQ(order[0], 0);
        EXPECT_EQ(order[1], 1);
    }
    EXPECT_TRUE(plan.backedOff(2) && plan.backedOff(3) && plan.backedOff(4));
    EXPECT_FALSE(plan.backedOff(0));
    // After the third miss: 1, 2, 4, 8 s, then every 10 s, each to the
    // cycle and the wait for the silent module's one place in it.
    for (int i : {2, 3, 4}) {
        const std::vector<qint64> &t = tries[i];
        // Guards the loop below: without enough tries the growing waits and the 10 s ceiling would
        // go unchecked.
        ASSERT_GE(t.size(), 9u) << i;
        for (size_t k = 3; k < t.size(); ++k) {
            // k counts tries from 0, so k = 3 is the first try after three misses: 1000 << 0 is
            // 1000 ms, then 2000, 4000 and 8000; at k = 7 the shift gives 16000 and the minimum
            // holds it at 10000.
            const qint64 retry = std::min<qint64>(1000 << (k - 3), 10000);
            EXPECT_GE(t[k] - t[k - 1], retry) << i << " try " << k;
            // The slack is three cycles of 500 ms: a retry can only start with a cycle, and three
            // silent modules may be due for the same single place.
            EXPECT_LE(t[k] - t[k - 1], retry + 1500) << i << " try " << k;
        }
    }
    ASSERT_TRUE(plan.nextRetryNs());

    // The fifth answers again: it is in the cycle that tries it next, within
    // 10 s, and in every cycle after that.
    const size_t before = cycles.size();
    // 12 s is longer than the 10 s ceiling on the wait, so the fifth module must come up for a
    // retry within this run. before is the index of the first cycle recorded here.
    run(now + 12000 * ms, true);
    size_t back = before;
    while (back < cycles.size() &&
           std::find(cycles[back].begin(), cycles[back].end(), 4) == cycles[back].end())
        ++back;
    ASSERT_LT(back, cycles.size());
    // The number of cycles passed times 500 ms gives the delay, so at most 20 cycles may go by
    // before the retry.
    EXPECT_LE(int(back - before) * 500, 10000);
    EXPECT_FALSE(plan.backedOff(4));
    for (size_t k = back + 1; k < cycles.size(); ++k)
        EXPECT_NE(std::find(cycles[k].begin(), cycles[k].end(), 4), cycles[k].end()) << k;
}

// The length comes from the function byte: a read reply (03) adds 5 to its byte count, 0x0A giving
// 10 + 5 = 15; an exception (83) is 5 bytes and a write reply (06) is 8. No value comes back while
// the deciding byte is missing, or for an unknown function such as 42, however many bytes there
// are. The address is not judged here.
TEST(Reply, LengthKnownFromTheFirstBytes)
{
    EXPECT_FALSE(replyLength(bytes("")));
    EXPECT_FALSE(replyLength(bytes("01")));
    EXPECT_FALSE(replyLength(bytes("01 03")));
    EXPECT_EQ(replyLength(bytes("01 03 0A")), 15);
    EXPECT_EQ(replyLength(bytes("01 03 02")), 7);
    EXPECT_EQ(replyLength(bytes("01 83")), 5);
    EXPECT_EQ(replyLength(bytes("00 06")), 8);
    EXPECT_FALSE(replyLength(bytes("01 42 00")));
}

TEST(Reply, TakenFromTheBytesAsSoonAsWhole)
{
    const QByteArray good = bytes("01 03 0A 30 39 00 7B 04 D2 00 00 00 00 68 89");
    QByteArray badCrc = good;
    // Index 13 is the first of the two CRC bytes: 3 header bytes and 10 data bytes come before it.
    // The cast is there because the XOR yields an int.
    badCrc[13] = char(badCrc[13] ^ 0x40);
    // The second argument in these calls is one less than the number of bytes, 2 for three bytes
    // and 4 for five.
    const QByteArray exception = AppendCRC(bytes("01 83 02"), 2);
    const struct {
        const char *what;
        QByteArray rx;
        QByteArray want; // empty: nothing yet
        qsizetype kept;  // bytes left waiting
    } cases[] = {
        {"a whole reply", good, good, 0},
        {"a reply still arriving", good.left(9), {}, 9},
        {"only the address", good.left(1), {}, 1},
        {"a glitch before it", bytes("00") + good, good, 0},
        {"noise before it", bytes("FF 01 7E 01") + good, good, 0},
        {"an exception", exception, exception, 0},
        {"another module's reply", AppendCRC(bytes("02 03 02 00 01"), 4), {}, 0},
        {"a wrong CRC", badCrc, {}, 0},
        {"a wrong CRC, then the reply", badCrc + good, good, 0},
        {"what follows stays", good + bytes("01"), good, 1},
        // A header promising 245 bytes, then the reply.
        {"a look-alike header before it", bytes("01 03 F0") + good, good, 0},
        {"look-alike headers, then an exception", bytes("01 03 F0 01 03 C8") + exception, exception,
         0},
        {"a look-alike header alone", bytes("FF 01 03 F0 00"), {}, 4},
    };
    for (const auto &c : cases) {
        // takeReply changes the buffer it is given, so each row works on a copy. What cannot begin
        // a reply any more is dropped and what still might is kept: of "FF 01 03 F0 00" the FF
        // goes and four bytes stay, as the header promises 0xF0 + 5 = 245.
        QByteArray rx = c.rx;
        // value_or turns "no reply yet" into an empty array, which is how the table writes it.
        const auto got = takeReply(rx, 1);
        EXPECT_EQ(got.value_or(QByteArray()), c.want) << c.what;
        EXPECT_EQ(rx.size(), c.kept) << c.what;
    }
    // Byte by byte, as a slow line delivers it.
    for (const QByteArray &noise : {bytes("00"), bytes("01 03 F0"), bytes("01 03 F0 01 03")}) {
        QByteArray rx;
        std::optional<QByteArray> got;
        // The check at the top of each round looks at the result of the byte before, so the reply
        // may appear only with the very last byte. With "01 03 F0" in front, the search has to
        // look past a header that is still waiting for its 245 bytes; otherwise the real reply
        // would be held back.
        for (char b : noise + good) {
            EXPECT_FALSE(got) << "complete too early";
            rx.append(b);
            got = takeReply(rx, 1);
        }
        EXPECT_EQ(got, good) << noise.toHex(' ').toStdString();
    }
}

TEST(Reply, JudgedAsTheWindowJudgesIt)
{
    const QLocale c = QLocale::c();
    const QByteArray good = bytes("01 03 0A 30 39 00 7B 04 D2 00 00 00 00 68 89");
    const auto r = judgeReply(good, 1, c);
    ASSERT_TRUE(r);
    // Registers count in thousandths of a unit: 0x3039 is 12345 and becomes 12.345V, 0x007B is 123
    // and 0x04D2 is 1234. The locale changes only the text, as the German decimal comma below
    // shows.
    EXPECT_EQ(r->texts, (std::array<QString, 3>{"12.345V", "0.123mA", "1.234W"}));
    EXPECT_EQ(r->raw, (std::array<uint16_t, 3>{12345, 123, 1234}));
    EXPECT_EQ(judgeReply(good, 1, QLocale(QLocale::German))->texts[0], "12,345V");

    QByteArray badCrc = good;
    badCrc[14] = char(badCrc[14] ^ 0x01);
    const QByteArray exception = AppendCRC(bytes("01 83 02"), 2);
    const QByteArray oneRegister = AppendCRC(bytes("01 03 02 30 39"), 4);
    // As the bus cycle judges what the line delivered: the frame takeReply
    // finds (by its CRC), then the judge.
    const auto judged = [&](QByteArray rx, uint8_t address) -> std::optional<LoggedReading> {
        // rx is passed by value because takeReply consumes it. Without a frame there is nothing to
        // judge and the result is empty, the same as a refusal by the judge.
        const auto frame = takeReply(rx, address);
        return frame ? judgeReply(*frame, address, c) : std::nullopt;
    };
    // Proves that the two steps together accept a good reply; without it the table below would
    // also pass if they refused everything.
    ASSERT_TRUE(judged(good, 1));
    const struct {
        const char *what;
        // The stray-byte row is 00 plus the first 14 bytes of the good reply. It has the 15 bytes
        // of a whole reply but lacks the last CRC byte, so length alone must not be enough.
        QByteArray reply;
        uint8_t address;
    } refused[] = {
        {"another module's reply", good, 2},
        {"a wrong CRC", badCrc, 1},
        {"an exception", exception, 1},
        {"one register", oneRegister, 1},
        {"a stray byte in front", bytes("00") + good.left(14), 1},
        {"nothing", QByteArray(), 1},
    };
    for (const auto &c2 : refused)
        EXPECT_FALSE(judged(c2.reply, c2.address)) << c2.what;
    // The judge alone: found frames that are not the poll's reply.
    for (const QByteArray &frame : {exception, oneRegister})
        EXPECT_FALSE(judgeReply(frame, 1, c)) << frame.toHex(' ').toStdString();
    EXPECT_FALSE(judgeReply(good, 2, c));
}

TEST(Output, TimesCsvAndJson)
{
    // 14:07:09.250 at one hour east of UTC, so 13:07:09.250 UTC, from which the expected texts
    // below follow.
    const QDateTime t(QDate(2024, 3, 5), QTime(14, 7, 9, 250), QTimeZone(3600));
    // The local time and its offset, in zones east and west, whole and half
    // hours (POSIX zone texts, which need no zone database).
    const QByteArray zone = qgetenv("TZ");
    // POSIX zone texts carry the opposite sign to ISO offsets: "IST-5:30" lies east and prints
    // +05:30, so 13:07 UTC becomes 18:37. Names with digits or signs need the angle brackets.
    const struct {
        const char *tz;
        const char *text;
    } zones[] = {
        {"UTC0", "2024-03-05T13:07:09.250+00:00"},
        {"IST-5:30", "2024-03-05T18:37:09.250+05:30"},
        {"<-0330>3:30", "2024-03-05T09:37:09.250-03:30"},
        {"<-10>10", "2024-03-05T03:07:09.250-10:00"},
    };
    for (const auto &z : zones) {
        // The variable belongs to the whole process, and tzset makes the C library read it again.
        // Only EXPECT is used until it is put back, since a failing ASSERT would leave the test
        // and pass the changed zone on to later ones.
        qputenv("TZ", z.tz);
        tzset();
        EXPECT_EQ(isoTimeWithOffset(t), z.text) << z.tz;
    }
    // A null array means the variable was not set, which differs from set but empty, so it is
    // removed again and not set to an empty text.
    if (zone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", zone);
    tzset();
    const QString iso = isoTimeWithOffset(t);
    // Whatever the local zone, the text names the same instant.
    EXPECT_EQ(QDateTime::fromString(iso, Qt::ISODateWithMs).toMSecsSinceEpoch(),
              t.toMSecsSinceEpoch())
        << iso.toStdString();

    LoggedReading r;
    r.time = t;
    r.address = 2;
    // 7 checks the leading zeros of 0.007, and 65535, the largest value of a 16-bit register, the
    // upper end at 65.535.
    r.raw = {12345, 7, 65535};
    r.serial = 17;
    r.workbook = "2024-03-05_14时07分09秒_地址2.xlsx";
    r.seq = 17;
    r.run = "run";
    // Splitting at commas is enough here because none of these fields contains one. The column
    // count is asserted against the header, so a column added to one must be added to the other.
    const QStringList csv = csvLine(r).split(',');
    ASSERT_EQ(csv.size(), csvHeader().split(',').size());
    EXPECT_EQ(csv.mid(1), (QStringList{"2", "12.345", "0.007", "65.535", "17",
                                       "2024-03-05_14时07分09秒_地址2.xlsx"}));
    const QString json = jsonLine(r);
    EXPECT_TRUE(json.startsWith("{\"v\":1,\"time\":\"")) << json.toStdString();
    // The keys are compared as text, so their order and the numbers' form, unquoted and with three
    // decimals, are fixed as well.
    EXPECT_TRUE(json.contains("\"address\":2,\"voltage_V\":12.345,\"current_mA\":0.007,"
                              "\"power_W\":65.535,"))
        << json.toStdString();
    EXPECT_TRUE(json.contains("\"serial\":17")) << json.toStdString();
    // section takes everything after the first space, so the time in front must not contain one.
    EXPECT_EQ(eventLine(t, "start").section(' ', 1), "start");
}

TEST(Output, ReadingTimeInItsOwnZone)
{
    const QByteArray zone = qgetenv("TZ");
    // The local zone is set to +05:30, an offset none of the explicit zones below has. Only the
    // LocalTime row may show it; the others must keep the offset stored in the time itself.
    qputenv("TZ", "IST-5:30");
    tzset();
    const QDate d(2024, 3, 5);
    const QTime t(14, 7, 9, 250);
    const struct {
        QDateTime time;
        const char *text;
    } cases[] = {
        {QDateTime(d, t, QTimeZone(3600)), "2024-03-05T14:07:09.250+01:00"},
        {QDateTime(d, t, QTimeZone(-12600)), "2024-03-05T14:07:09.250-03:30"},
        {QDateTime(d, t, Qt::UTC), "2024-03-05T14:07:09.250+00:00"},
        {QDateTime(d, t, Qt::LocalTime), "2024-03-05T14:07:09.250+05:30"},
        {QDateTime(QDate(2024, 12, 31), QTime(23, 59, 59, 999), QTimeZone(-36000)),
         "2024-12-31T23:59:59.999-10:00"},
        {QDateTime(QDate(999, 1, 2), QTime(3, 4, 5, 6), Qt::UTC), "0999-01-02T03:04:05.006+00:00"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(readingTime(c.time), c.text) << c.text;

    // A reply's time: this instant, with the zone's offset; a zone changed
    // meanwhile shows within a second.
    for (const char *z : {"IST-5:30", "NST+3:30"}) {
        // tzset is not called here, unlike above, so localNow has to notice the changed variable
        // by itself. The wait allows 3 s for it.
        qputenv("TZ", z);
        // z[3] is the sign after the three-letter name. A minus there means east of UTC, hence the
        // plus in the offset.
        const QString offset = z[3] == '-' ? "+05:30" : "-03:30";
        EXPECT_TRUE(waitUntil([&] { return readingTime(localNow()).endsWith(offset); }, 3000))
            << z << ": " << readingTime(localNow()).toStdString();
        // The clock is read before and after localNow, so its time must fall between the two, to
        // the millisecond and without a fixed tolerance.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const QDateTime now = localNow();
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        EXPECT_GE(now.toMSecsSinceEpoch(), before);
        EXPECT_LE(now.toMSecsSinceEpoch(), after);
        EXPECT_EQ(now.offsetFromUtc(), QDateTime::currentDateTime().offsetFromUtc()) << z;
    }
    if (zone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", zone);
    tzset();
}

TEST(Output, TableFitsTheTerminal)
{
    std::vector<ModuleStatus> modules(3);
    // After the address and the texts come the age in milliseconds, then the good, bad, missed and
    // rows counts. The expected row below shows 300 as 0.3 s.
    modules[0] = {1, {"12.345V", "0.123mA", "1.234W"}, 300, 10, 0, 0, 10, true};
    // An age of -1 stands for no reading yet: the age and the three values are printed as a dash.
    // The last flag marks the module as backed off.
    modules[1] = {2, {}, -1, 0, 2, 3, 0, false, true};
    // Long values and counts in each column, to push the table against the width limits.
    modules[2] = {
        247,  {"65.535V", "65.535mA", "65.535W"}, 3599000, 123456789, 999999, 999999, 65533, false,
        false};
    const BusStatus bus{"COM1", true, 57.3, 500, 1, "/srv/readings", {"an event"}};
    for (const QString &l : renderTable(modules, bus, 40).split('\n'))
        EXPECT_LE(l.size(), 40) << l.toStdString();
    // On 80 columns every count and every status is there in full: good,
    // bad and missed as the API counts them.
    const QStringList narrow = renderTable(modules, bus, 80).split('\n');
    for (const QString &l : narrow)
        EXPECT_LE(l.size(), 80) << l.toStdString();
    const QRegularExpression header(
        QStringLiteral("^addr +V +mA +W +age +good +bad +missed +rows$"));
    EXPECT_TRUE(header.match(narrow[0]).hasMatch()) << narrow[0].toStdString();
    const QRegularExpression one(
        QStringLiteral("^ +1 +12\\.345V +0\\.123mA +1\\.234W +0\\.3 s +10 +0 +0 +10$"));
    EXPECT_TRUE(one.match(narrow[1]).hasMatch()) << narrow[1].toStdString();
    const QRegularExpression two(QStringLiteral("^ +2 +- +- +- +- +0 +2 +3 +0$"));
    EXPECT_TRUE(two.match(narrow[2]).hasMatch()) << narrow[2].toStdString();
    // At 80 columns the longer status does not fit beside module 2's row and takes a line of its
    // own, which moves module 247 to index 4. Its shorter status still fits on the row.
    EXPECT_EQ(narrow[3].trimmed(), "no answer, backed off");
    EXPECT_TRUE(narrow[4].endsWith(" 123456789 999999 999999 65533  no answer"))
        << narrow[4].toStdString();
    // Wider, the status sits beside its row.
    const QString table = renderTable(modules, bus, 120);
    const QStringList lines = table.trimmed().split('\n');
    EXPECT_TRUE(lines[2].endsWith(" 0  no answer, backed off")) << lines[2].toStdString();
    // table was rendered before this change and keeps the old text, so the checks on it at the end
    // still describe the backed-off state.
    modules[1].backedOff = false;
    EXPECT_FALSE(renderTable(modules, bus, 120).contains("backed off"));
    // Nothing polled yet: no status at all.
    modules[1].bad = modules[1].missed = 0;
    EXPECT_TRUE(renderTable(modules, bus, 120).split('\n')[2].endsWith(" 0"))
        << table.toStdString();
    EXPECT_TRUE(table.contains("cycle 57.3 ms of 500 ms, 1 missed")) << table.toStdString();
    EXPECT_TRUE(table.contains("/srv/readings"));
}
