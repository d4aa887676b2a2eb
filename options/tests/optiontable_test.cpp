// The option table: command lines, configuration files and the small files
// they name, times and address lists.
#include "options/optiontable.h"

#include "testing/printto.h"
#include "testing/scratch.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

// A program with two valued options, a switch and the command line's own.
struct Program {
    // Switches are recorded too, with an empty value, so comparing the whole map also catches an
    // option that was set without being asked for.
    QMap<QString, QString> taken; // option -> the value it was given last
    bool help = false;
    // The callbacks in its rows capture this Program, so the table must not be used after the
    // Program is gone.
    OptionTable table;

    Program()
    {
        // Builds the callback for one row. The pointer in `name` is copied into the callback and
        // stays valid because each caller passes a string literal. A callback answers with its
        // complaint, and an empty string means the value was accepted.
        const auto keep = [this](const char *name) {
            return [this, name](const QString &v) {
                // Lets any row built by keep() play an option that refuses its value. The check
                // comes before the store, so a refused value leaves no trace in `taken`. The text
                // returned here is the tail of the expected "invalid value 'bad' for --port: ..."
                // messages.
                if (v == QLatin1String("bad"))
                    return QStringLiteral("expected anything but bad");
                taken[QLatin1String(name)] = v;
                return QString();
            };
        };
        // The callback in the --config row does nothing with its value, so opening and applying
        // the file is left to the code that reads the options.
        table.configOption = QStringLiteral("--config");
        // The fifth field is the noun used when a value is missing: --port complains that it
        // "needs a port", while --out, which leaves the field out, "needs a value". The two rows
        // that end in true are also the ones ConfigurationLines expects to be refused as keys in a
        // file.
        table.rows = {
            {"--port", "PORT", "the port", keep("--port"), "a port"},
            {"--out", "DIR", "the folder", keep("--out")},
            {"--drift", "", "a switch", keep("--drift")},
            {"--config",
             "FILE",
             "options from FILE",
             [](const QString &) { return QString(); },
             "a file",
             {},
             true},
            {"--help",
             "",
             "the help",
             [this](const QString &) {
                 // Kept apart from `taken`, so a test for help has to look at this flag.
                 help = true;
                 return QString();
             },
             {},
             "-h",
             true},
        };
    }
    // A copied table would still hold callbacks bound to the first Program, and parsing with the
    // copy would fill the wrong map.
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;
};

} // namespace

TEST(OptionTable, CommandLines)
{
    const struct {
        QStringList args;
        // Left empty in the refused cases, where it is not compared.
        QMap<QString, QString> taken; // when accepted
        const char *refused;          // otherwise: in the message
    } cases[] = {
        {{"--port", "COM1", "--out=/srv/x"}, {{"--port", "COM1"}, {"--out", "/srv/x"}}, nullptr},
        {{"--port", "COM1", "--port", "COM2"}, {{"--port", "COM2"}}, nullptr},
        {{"--drift"}, {{"--drift", ""}}, nullptr},
        {{"--port=--odd", "--out", "-"}, {{"--port", "--odd"}, {"--out", "-"}}, nullptr},
        // An option where a value belongs is not taken as the value.
        {{"--port", "--out", "x"}, {}, "option --port needs a port before '--out'"},
        {{"--port", "-5"}, {}, "option --port needs a port before '-5'"},
        {{"--port"}, {}, "option --port needs a port"},
        {{"--port="}, {}, "option --port needs a port"},
        {{"--out"}, {}, "option --out needs a value"},
        {{"--drift=yes"}, {}, "option --drift takes no value"},
        {{"--port", "bad"}, {}, "invalid value 'bad' for --port: expected anything but bad"},
        {{"--frob"}, {}, "unknown option '--frob'"},
        {{"--frob=1"}, {}, "unknown option '--frob'"},
        {{"-x"}, {}, "unknown option '-x'"},
        {{"COM1"}, {}, "unexpected argument 'COM1'"},
        {{"--config", "/nonexistent/a.conf"},
         {},
         "option --config: cannot read '/nonexistent/a.conf': No such file or directory"},
    };
    for (const auto &c : cases) {
        // A new Program for each case, since values left from an earlier one would show up in the
        // comparison of the whole map.
        Program p;
        const QString refused = readOptions(p.table, c.args);
        const std::string line = c.args.join(' ').toStdString();
        if (c.refused) {
            // The whole message is compared, not a part of it. What was taken before the refusal
            // is not checked, so these cases promise nothing about options that came earlier on
            // the line.
            EXPECT_EQ(refused, QString::fromUtf8(c.refused)) << line;
        } else {
            // A null and an empty QString compare equal, so either one counts as success.
            EXPECT_EQ(refused, QString()) << line;
            EXPECT_EQ(p.taken, c.taken) << line;
        }
    }
    Program p;
    // The short spelling must reach the same callback as --help.
    EXPECT_EQ(readOptions(p.table, {"-h"}), QString());
    EXPECT_TRUE(p.help);
}

TEST(OptionTable, ConfigurationLines)
{
    // Watch the escapes when adding a case: a \x escape takes in each hex digit that follows it,
    // so text beginning with a to f or a digit needs a literal of its own.
    const struct {
        const char *what;
        // A byte array rather than a C string, because the NUL case needs an explicit length: a
        // plain string would end at its zero byte, before the character under test.
        QByteArray text;
        QMap<QString, QString> taken; // when accepted
        const char *refused;          // otherwise: the whole message
    } cases[] = {
        {"a blank", "port COM1\n", {{"--port", "COM1"}}, nullptr},
        {"a tab", "port\tCOM1\n", {{"--port", "COM1"}}, nullptr},
        {"key = value", "port = COM1\n", {{"--port", "COM1"}}, nullptr},
        {"key=value", "port=COM1\n", {{"--port", "COM1"}}, nullptr},
        {"tabs round =", "\tport\t=\tCOM1\t\n", {{"--port", "COM1"}}, nullptr},
        {"dashes", "--port COM1\n", {{"--port", "COM1"}}, nullptr},
        {"= in the value", "out a=b\n", {{"--out", "a=b"}}, nullptr},
        {"blanks inside the value",
         "out /srv/my readings  # comment\n",
         {{"--out", "/srv/my readings"}},
         nullptr},
        {"a # inside a word", "out /srv/#1\n", {{"--out", "/srv/#1"}}, nullptr},
        {"comments, blank lines, CRLF, a BOM",
         "\xEF\xBB\xBF# bench 3\r\n\r\n   \r\n  # indented\r\nport COM1\r\ndrift\r\n",
         {{"--port", "COM1"}, {"--drift", ""}},
         nullptr},
        {"UTF-8 text", "out /srv/读数\n", {{"--out", "/srv/读数"}}, nullptr},
        {"a NUL",
         QByteArray("port COM1\nout /srv/non\0exist\n", 27),
         {},
         "f.conf:2: a control character (0x00) in the line"},
        {"an escape", "port COM\x1b[2J\n", {}, "f.conf:1: a control character (0x1b) in the line"},
        {"a lone CR", "port COM1\rout x\n", {}, "f.conf:1: a control character (0x0d) in the line"},
        {"DEL", "port COM1\x7f\n", {}, "f.conf:1: a control character (0x7f) in the line"},
        {"not UTF-8", "port COM1\nout /srv/\xff\xfe\n", {}, "f.conf:2: the line is not UTF-8 text"},
        {"a key twice",
         "port COM1\n\nport COM2\n",
         {},
         "f.conf:3: 'port' is given twice (first on line 1)"},
        {"a key twice, once with dashes",
         "port COM1\n--port COM2\n",
         {},
         "f.conf:2: '--port' is given twice (first on line 1)"},
        {"help",
         "port COM1\nhelp\n",
         {},
         "f.conf:2: 'help' is not a configuration key: it is an option of the command line only"},
        {"version",
         "version\n",
         {},
         "f.conf:1: 'version' is not a configuration key: it is an option of the command line "
         "only"},
        {"config",
         "config other.conf\n",
         {},
         "f.conf:1: 'config' is not a configuration key: it is an option of the command line "
         "only"},
        {"a short option", "-h\n", {}, "f.conf:1: unknown option '-h'"},
        {"an unknown key", "port COM1\nfrob 1\n", {}, "f.conf:2: unknown option 'frob'"},
        {"no value", "port\nout x\n", {}, "f.conf:1: option --port needs a port"},
        {"only a comment for a value", "port # none\n", {}, "f.conf:1: option --port needs a port"},
        {"= and no value", "port =\n", {}, "f.conf:1: option --port needs a port"},
        {"no key", "= COM1\n", {}, "f.conf:1: no option name before '='"},
        {"a value for a switch", "drift yes\n", {}, "f.conf:1: option --drift takes no value"},
        {"= for a switch", "drift=\n", {}, "f.conf:1: option --drift takes no value"},
        {"a refused value",
         "\n\nport bad\n",
         {},
         "f.conf:3: invalid value 'bad' for --port: expected anything but bad"},
    };
    for (const auto &c : cases) {
        Program p;
        const QString refused = readConfigText(p.table, c.text, QStringLiteral("f.conf"));
        if (c.refused) {
            EXPECT_EQ(refused, QString::fromUtf8(c.refused)) << c.what;
        } else {
            EXPECT_EQ(refused, QString()) << c.what;
            EXPECT_EQ(p.taken, c.taken) << c.what;
        }
    }
}

TEST(OptionTable, ConfigurationFileReadInPlace)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("a.conf");
    // Asserted rather than expected, since nothing below means anything without the file.
    ASSERT_TRUE(writeFile(path, "port COM2\nout /srv/a\n"));
    Program p;
    // Options before the file yield to it, options after it win.
    EXPECT_EQ(readOptions(p.table, {"--port", "COM1", "--config", path, "--out", "/srv/b"}),
              QString());
    // The port goes from COM1 to the file's COM2. The folder goes from the file's /srv/a to
    // /srv/b, which stands later on the line.
    EXPECT_EQ(p.taken, (QMap<QString, QString>{{"--port", "COM2"}, {"--out", "/srv/b"}}));

    // Unlike --port, which may be repeated with the last value winning, a second --config is
    // refused even when it names the same file.
    Program twice;
    EXPECT_EQ(readOptions(twice.table, {"--config", path, "--config", path}),
              "option --config may be given once");

    // The two lines separate key and value differently, a blank and a tab, so the duplicate has to
    // be found by key and not by comparing text. The message starts with the path and line instead
    // of "option --config:", which is kept for a file that cannot be read at all.
    const QString bad = dir.filePath("bad.conf");
    ASSERT_TRUE(writeFile(bad, "port COM2\nport\tCOM3\n"));
    Program q;
    EXPECT_EQ(readOptions(q.table, {"--config", bad}),
              bad + ":2: 'port' is given twice (first on line 1)");
}

TEST(OptionTable, OnlyASmallRegularFileIsRead)
{
    QTemporaryDir dir;
    // Nobody writes to this FIFO, so a plain blocking open for reading would wait on it without
    // end.
    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString huge = dir.filePath("huge.conf");
    {
        // Sparse: 300 MB that take no disk.
        QFile f(huge);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(300LL * 1000 * 1000));
    }
    const QString atLimit = dir.filePath("limit.conf");
    ASSERT_TRUE(writeFile(atLimit, QByteArray(16, 'x')));

    const struct {
        QString path;
        const char *refused; // nullptr: read
    } cases[] = {
        {fifo, "not a regular file but a FIFO"},
        {dir.path(), "not a regular file but a folder"},
        {huge, "larger than 1 KiB"},
        {dir.filePath("none"), "No such file or directory"},
        {atLimit, nullptr},
    };
    for (const auto &c : cases) {
        // Run aside, so that a read that blocks fails here instead of hanging.
        auto read = std::async(std::launch::async, [&] {
            // Local to the task and returned together with the result, so the two threads share no
            // text that one writes while the other reads.
            QString why;
            const auto got = readSmallFile(c.path, 1024, &why);
            return std::make_pair(got, why);
        });
        // The thread has to be released before get(), which would otherwise wait for it without
        // limit. O_NONBLOCK keeps the rescue itself from blocking: with a reader waiting, the open
        // succeeds and the close then gives that reader end of file; with none, the open just
        // fails.
        if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "blocked on " << c.path.toStdString();
            // Let a reader of the FIFO go on.
            ::close(::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK));
        }
        const auto [got, why] = read.get();
        if (c.refused) {
            EXPECT_FALSE(got) << c.path.toStdString();
            EXPECT_EQ(why, QString::fromUtf8(c.refused)) << c.path.toStdString();
        } else {
            // An empty optional compares unequal to any byte array, so a failed read is reported
            // here along with its reason.
            EXPECT_EQ(got, QByteArray(16, 'x')) << why.toStdString();
        }
    }

    // Through --config: one line, naming the option.
    Program p;
    const QString refused = readOptions(p.table, {"--config", fifo});
    EXPECT_EQ(refused,
              "option --config: cannot read '" + fifo + "': not a regular file but a FIFO");
}

TEST(Duration, OneSyntax)
{
    const struct {
        const char *text;
        // A bare number counts milliseconds. Fractions are accepted down to a whole millisecond:
        // 1.001s is 1001, while 1.0005s would need half of one and is refused. The range ends at a
        // day, so 24h passes and 25h does not.
        std::optional<qint64> ms;
    } cases[] = {
        {"500", 500},
        {"500ms", 500},
        {"0", 0},
        {"0ms", 0},
        {"2s", 2000},
        {"1.5s", 1500},
        {"0.25s", 250},
        {"1.001s", 1001},
        {"2m", 120000},
        {"1h", 3600000},
        {"24h", 86400000},
        {"", std::nullopt},
        {"ms", std::nullopt},
        {"s", std::nullopt},
        {"25h", std::nullopt},
        {"1.0005s", std::nullopt},
        {"1.5", std::nullopt},
        {"1.5ms", std::nullopt},
        {".5s", std::nullopt},
        {"1.s", std::nullopt},
        {"-1s", std::nullopt},
        {"+1s", std::nullopt},
        {"5 s", std::nullopt},
        {" 5s", std::nullopt},
        {"1e3", std::nullopt},
        {"5S", std::nullopt},
        {"5sec", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"١٢", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parseDurationMs(QString::fromUtf8(c.text)), c.ms) << c.text;
    // Round trip: whichever unit durationText() picks, parsing its text must give back the same
    // count. 90000 is there because it is more than a minute but not a whole number of minutes.
    for (const qint64 ms : {0LL, 1LL, 999LL, 1000LL, 1500LL, 60000LL, 90000LL, 3600000LL})
        EXPECT_EQ(parseDurationMs(durationText(ms)), ms) << durationText(ms).toStdString();
    EXPECT_EQ(durationText(50), "50ms");
    EXPECT_EQ(durationText(10000), "10s");
    // The largest unit that fits exactly is expected, so an hour is not written as 60m or 3600s.
    EXPECT_EQ(durationText(3600000), "1h");
}

TEST(AddressList, ListsAndRangesUpToAMaximum)
{
    const struct {
        const char *text;
        int max;
        // Order matters: " 3 , 1 " gives 3 and then 1, not a sorted list. An empty list can stand
        // for refusal because an empty address text is itself refused.
        QList<int> want; // empty: refused
        const char *why;
    } cases[] = {
        {"1", 247, {1}, ""},
        {"1,2,5-8", 247, {1, 2, 5, 6, 7, 8}, ""},
        {" 3 , 1 ", 247, {3, 1}, ""},
        {"247", 247, {247}, ""},
        {"1-1", 247, {1}, ""},
        {"250-255", 255, {250, 251, 252, 253, 254, 255}, ""},
        {"248", 247, {}, "address 248 is outside 1..247"},
        {"240-250", 247, {}, "address 250 is outside 1..247"},
        {"256", 255, {}, "address 256 is outside 1..255"},
        {"0", 255, {}, "address 0 is outside 1..255"},
        {"", 247, {}, "the address list is empty"},
        {"8-5", 247, {}, "range '8-5' runs backwards"},
        {"1,1", 247, {}, "address 1 is given twice"},
        {"1-3,2", 247, {}, "address 2 is given twice"},
        {"1,,2", 247, {}, "'' is not an address or a range such as 5-8"},
        {"a", 247, {}, "'a' is not an address or a range such as 5-8"},
        {"1-", 247, {}, "'1-' is not an address or a range such as 5-8"},
        {"-3", 247, {}, "'-3' is not an address or a range such as 5-8"},
        {"1.5", 247, {}, "'1.5' is not an address or a range such as 5-8"},
        {"99999999999999", 247, {}, "'99999999999999' is not an address or a range such as 5-8"},
    };
    for (const auto &c : cases) {
        QString why;
        const auto got = parseAddressList(QString::fromUtf8(c.text), c.max, &why);
        if (c.want.isEmpty()) {
            EXPECT_FALSE(got) << c.text;
            EXPECT_EQ(why, QString::fromUtf8(c.why)) << c.text;
        } else {
            // Asserted, because the next line dereferences the result.
            ASSERT_TRUE(got) << c.text << ": " << why.toStdString();
            EXPECT_EQ(*got, c.want) << c.text;
        }
    }
    // The run 5 to 8 is joined, but the pair 1,2 stays as it is.
    EXPECT_EQ(addressListText({1, 2, 5, 6, 7, 8}), "1,2,5-8");
    EXPECT_EQ(addressListText({3, 4, 9}), "3,4,9");
    // A descending run is spelled out, since "9-7" would be refused by parseAddressList() as
    // running backwards.
    EXPECT_EQ(addressListText({9, 8, 7}), "9,8,7");
    // Rates and other numbers are never run together as ranges.
    EXPECT_EQ(numberListText(QList<int>{4800, 9600, 115200}), "4800, 9600, 115200");
    EXPECT_EQ(numberListText(QList<int>{1, 2, 3}, u","), "1,2,3");
    EXPECT_EQ(numberListText(QList<int>{9600}), "9600");
    EXPECT_EQ(numberListText(QList<int>{}), "");
}

TEST(OptionTable, HelpLinesUpTheValues)
{
    Program p;
    // The help texts start after 22 characters, whatever the length of the option: "  --port PORT"
    // takes 13 and is padded with 9 blanks.
    EXPECT_EQ(optionHelp(p.table.rows), "  --port PORT         the port\n"
                                        "  --out DIR           the folder\n"
                                        "  --drift             a switch\n"
                                        "  --config FILE       options from FILE\n"
                                        "  -h, --help          the help\n");
    // The name and value take 28 characters with their indent, past the text column at 22, so the
    // text begins on a line of its own. Its first line ends at 76 characters, and adding " the"
    // would make 80. The non-breaking spaces tie the last words together and are expected to come
    // out as ordinary blanks. The callback is left empty because printing help has no use for it.
    const QList<OptionRow> wide = {
        {"--a-rather-long-name",
         "VALUE",
         "a text long enough to be wrapped onto a second line of the help, at a word, "
         "not\u00A0inside\u00A0an\u00A0example",
         {}}};
    EXPECT_EQ(optionHelp(wide), "  --a-rather-long-name VALUE\n"
                                "                      a text long enough to be wrapped onto "
                                "a second line of\n"
                                "                      the help, at a word, not inside an "
                                "example\n");
}
