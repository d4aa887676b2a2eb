// Commissioning a bus with the real quorvel-log against the real
// quorvel-sim on pseudo-terminals: the scan over a table of buses, the
// assignment, the logging run behind an echoing adapter, and the turnaround
// hint with the extra silence that cures it.
#include "testing/programrun.h"
#include "testing/simrunner.h"
#include "testing/waituntil.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using simtest::SimProcess;

namespace
{

class Logger : public ProgramRun
{
public:
    Logger()
    {
        // Never the user's ports folder: a COMn there could name a real port.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", m_config.path());
        setEnvironment(env);
    }
    void start(const QStringList &args)
    {
        ProgramRun::start(QStringLiteral(QUORVEL_LOG_PROGRAM), args);
    }
    int count(const QString &text) const
    {
        const auto has = [&](const QString &l) { return l.contains(text); };
        return int(std::count_if(err().begin(), err().end(), has) +
                   std::count_if(out().begin(), out().end(), has));
    }
    // The JSON lines on stdout, as "address@baud" or each object.
    QList<QJsonObject> json() const
    {
        QList<QJsonObject> found;
        for (const QString &l : out())
            if (const QJsonObject o = QJsonDocument::fromJson(l.toUtf8()).object(); !o.isEmpty())
                found << o;
        return found;
    }
    QStringList found() const
    {
        QStringList out;
        for (const QJsonObject &o : json())
            out << QStringLiteral("%1@%2")
                       .arg(o.value("address").toInt())
                       .arg(o.value("baud").toInt());
        return out;
    }

private:
    QTemporaryDir m_config;
};

// A whole run of quorvel-log that ends by itself.
int runToEnd(Logger &logger, const QStringList &args)
{
    logger.start(args);
    const int status = logger.finished(30000);
    logger.collect();
    return status;
}

const QStringList FastScan{"--address", "1-8", "--baud", "9600,19200", "--timeout", "50ms"};

} // namespace

// What the scan reports, bus by bus: JSON lines for the modules found, the
// collisions named as such, and the echo said once.
TEST(Commission, ScanTableOfBuses)
{
    const struct {
        const char *name;
        QStringList bus;
        QStringList extra; // more options of the scan
        QStringList found;
        QStringList said; // in its other lines
        int status;
    } cases[] = {
        {"empty",
         {"--address", "1", "--silent", "1"},
         {},
         {},
         {"no module answered at 9600, 19200"},
         1},
        {"mixed addresses",
         {"--address", "2,5,7"},
         {},
         {"2@9600", "5@9600", "7@9600"},
         {"3 modules found at 9600 baud; 19200 baud not scanned"},
         0},
        // The module hears only the rate the master set on the terminal.
        {"another rate",
         {"--address", "3", "--baud", "19200"},
         {},
         {"3@19200"},
         {"1 module found at 9600, 19200 baud"},
         0},
        {"mixed rates, all of them",
         {"--address", "3,6", "--baud", "6:19200", "--baud", "3:9600"},
         {"--all-bauds"},
         {"3@9600", "6@19200"},
         {"2 modules found at 9600, 19200 baud"},
         0},
        {"two at one address",
         {"--address", "2,4", "--twin", "4"},
         {},
         {"2@9600"},
         {"address 4 at 9600 baud: two or more modules answer there"},
         0},
        {"echoing adapter",
         {"--address", "2,5", "--echo"},
         {},
         {"2@9600", "5@9600"},
         {"echoes each request"},
         0},
    };
    for (const auto &c : cases) {
        SimProcess sim;
        ASSERT_TRUE(sim.start(c.bus)) << c.name;
        Logger logger;
        const int status =
            runToEnd(logger, QStringList{"--scan", "--port", sim.slavePath(), "--print", "jsonl"} +
                                 FastScan + c.extra);
        EXPECT_EQ(status, c.status) << c.name << "\n" << logger.log().toStdString();
        EXPECT_EQ(logger.found(), c.found) << c.name << "\n" << logger.log().toStdString();
        for (const QString &s : c.said)
            EXPECT_EQ(logger.count(s), 1) << c.name << ": " << s.toStdString() << "\n"
                                          << logger.log().toStdString();
        // Up front: how long it may take.
        EXPECT_EQ(logger.count("at most"), 1) << c.name;
        for (const QJsonObject &o : logger.json())
            EXPECT_EQ(o.value("voltage_V").toDouble(), 12.345) << c.name;
    }
}

// A to B: refused while B is taken, done when it is free, and afterwards
// the module answers at B and nothing at A. A broadcast is refused while
// two modules are on the line.
TEST(Commission, AssignAnAddress)
{
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--address", "1,2", "--values", "1:11000,100,1100"}));
    const QStringList line{"--port", sim.slavePath(), "--timeout", "50ms"};
    const struct {
        QStringList args;
        int status;
        const char *said;
    } steps[] = {
        {{"--assign", "1:2"}, 1, "refused: address 2 is taken"},
        {{"--assign", "4:5"}, 1, "refused: nothing answers at address 4"},
        {{"--assign", "6", "--broadcast"}, 1, "more than one module answers at 9600 baud"},
        {{"--assign", "1:9"},
         0,
         "done: the module now answers at address 9 at 9600 baud "
         "(11.000V 0.100mA 1.100W), and nothing at 1"},
    };
    for (const auto &s : steps) {
        Logger logger;
        EXPECT_EQ(runToEnd(logger, s.args + line), s.status) << logger.log().toStdString();
        EXPECT_EQ(logger.count(s.said), 1) << logger.log().toStdString();
    }
    Logger scan;
    EXPECT_EQ(runToEnd(scan, QStringList{"--scan", "--print", "jsonl", "--address", "1-10",
                                         "--baud", "9600"} +
                                 line),
              0);
    EXPECT_EQ(scan.found(), (QStringList{"2@9600", "9@9600"})) << scan.log().toStdString();
    EXPECT_EQ(scan.json().value(1).value("voltage_V").toDouble(), 11.0);
}

// The window's way, a broadcast, with the one module on the line.
TEST(Commission, BroadcastWithOneModule)
{
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--address", "3", "--echo"}));
    Logger logger;
    EXPECT_EQ(runToEnd(logger, {"--assign", "12", "--broadcast", "--port", sim.slavePath(),
                                "--timeout", "40ms"}),
              0)
        << logger.log().toStdString();
    EXPECT_EQ(logger.count("the only module on the line: address 3 at 9600 baud"), 1)
        << logger.log().toStdString();
    EXPECT_EQ(logger.count("done: the module now answers at address 12"), 1)
        << logger.log().toStdString();
}

namespace
{

// The readings of one module so far.
qsizetype readingsOf(const Logger &logger, int address)
{
    const QList<QJsonObject> all = logger.json();
    return std::count_if(all.begin(), all.end(), [address](const QJsonObject &o) {
        return o.value("address").toInt() == address;
    });
}

} // namespace

// Behind an echoing adapter the logging run gives the same readings as on a
// plain line, says once that the adapter echoes, and counts no bad reply.
TEST(Commission, EchoingAdapterChangesNoReading)
{
    QTemporaryDir books;
    const auto run = [&](const QStringList &bus, Logger &logger) {
        SimProcess sim;
        EXPECT_TRUE(sim.start(bus));
        logger.start({"--port", sim.slavePath(), "--address", "1,2", "--interval", "100ms", "--out",
                      books.path(), "--print", "jsonl"});
        EXPECT_TRUE(logger.waitFor([&] { return readingsOf(logger, 2) >= 5; }, 15000))
            << logger.log().toStdString();
        EXPECT_EQ(logger.stop(), 0);
        logger.collect();
    };
    Logger plain, echoed;
    run({"--address", "1,2", "--values", "2:5000,20,100"}, plain);
    run({"--address", "1,2", "--values", "2:5000,20,100", "--echo"}, echoed);
    const auto fields = [](const Logger &l) {
        QStringList out;
        for (const QJsonObject &o : l.json().mid(0, 8))
            out << QStringLiteral("%1 %2 %3 %4 %5")
                       .arg(o.value("address").toInt())
                       .arg(o.value("voltage_V").toDouble())
                       .arg(o.value("current_mA").toDouble())
                       .arg(o.value("power_W").toDouble())
                       .arg(o.value("serial").toInt());
        return out;
    };
    EXPECT_EQ(fields(echoed), fields(plain));
    EXPECT_EQ(echoed.count("echoes each request"), 1) << echoed.log().toStdString();
    EXPECT_EQ(plain.count("echoes"), 0) << plain.log().toStdString();
    for (const Logger *l : {&plain, &echoed})
        for (const char *m : {"module 1: ", "module 2: "})
            EXPECT_EQ(l->count(QString::fromLatin1(m) + "0 good"), 0) << l->log().toStdString();
    EXPECT_EQ(echoed.count(" good, "), 2);
    EXPECT_EQ(echoed.count(" good, 0 bad, 0 missed"), 2) << echoed.log().toStdString();
}

// The live table on a terminal, behind an echoing adapter: readings shown,
// no bad reply counted.
TEST(Commission, LiveTableBehindAnEchoingAdapter)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const QString terminal = QString::fromLocal8Bit(ptsname(master));
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--address", "1,2", "--echo"}));
    QTemporaryDir books;
    Logger logger;
    logger.process().setStandardOutputFile(terminal);
    logger.start({"--port", sim.slavePath(), "--address", "1,2", "--interval", "100ms", "--out",
                  books.path()});
    QByteArray screen;
    // A module's row once it has 5 good readings: address, V, mA, W, age,
    // good, bad, missed.
    const QRegularExpression row(QStringLiteral(
        "\\n\\s*(\\d)\\s+12\\.345V\\s+0\\.123mA\\s+1\\.234W\\s+[\\d.]+ ?\\w*\\s+(\\d+)"
        "\\s+(\\d+)\\s+(\\d+)"));
    const auto rowsShown = [&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
            screen.append(buf, n);
        QSet<QString> ready;
        for (auto it = row.globalMatch(QString::fromUtf8(screen)); it.hasNext();) {
            const auto m = it.next();
            EXPECT_EQ(m.captured(3) + m.captured(4), "00") << screen.right(800).toStdString();
            if (m.captured(2).toInt() >= 5)
                ready << m.captured(1);
        }
        return ready.size() == 2;
    };
    EXPECT_TRUE(waitUntil(rowsShown, 15000)) << screen.right(1500).toStdString();
    EXPECT_TRUE(screen.contains("echoes each request")) << screen.right(1500).toStdString();
    EXPECT_EQ(logger.stop(), 0);
    ::close(master);
}

// A module that needs more silence after another's reply than the line
// gives: the logger says more turnaround may help, and --frame-gap cures it.
TEST(Commission, TurnaroundHintAndFrameGap)
{
    QTemporaryDir books;
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--address", "1,2", "--turnaround", "30ms"}));
    {
        Logger logger;
        logger.start({"--port", sim.slavePath(), "--address", "1,2", "--interval", "100ms", "--out",
                      books.path(), "--print", "jsonl"});
        EXPECT_TRUE(
            logger.waitFor([&] { return logger.count("more turnaround may help") == 1; }, 15000))
            << logger.log().toStdString();
        EXPECT_EQ(logger.count("module 2 fails only right after another module's reply"), 1);
        EXPECT_EQ(logger.stop(), 0);
    }
    Logger logger;
    logger.start({"--port", sim.slavePath(), "--address", "1,2", "--interval", "100ms",
                  "--frame-gap", "40ms", "--out", books.path(), "--print", "jsonl"});
    EXPECT_TRUE(logger.waitFor([&] { return readingsOf(logger, 2) >= 8; }, 15000))
        << logger.log().toStdString();
    EXPECT_EQ(logger.stop(), 0);
    logger.collect();
    EXPECT_EQ(logger.count("module 2: 0 good"), 0);
    EXPECT_EQ(logger.count(" good, 0 bad, 0 missed"), 2) << logger.log().toStdString();
    EXPECT_EQ(logger.count("more turnaround"), 0);
}
