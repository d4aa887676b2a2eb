// The real quorvel-sim binary on its pseudo-terminal, seen from outside:
// an independent Modbus master, the faults on the line, the ports-folder
// link and the command line.

#include "testing/portsfolder.h"
#include "testing/printto.h"
#include "testing/simrunner.h"
#include "testing/waituntil.h"
#include "tools/simcore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

using simtest::PtyClient;
using simtest::SimProcess;

namespace
{

QByteArray bytes(const char *hex)
{
    return QByteArray::fromHex(QByteArray(hex));
}

const QByteArray Poll1 = bytes("01 03 00 00 00 05 85 C9");
const QByteArray Reply1 = bytes("01 03 0A 30 39 00 7B 04 D2 00 00 00 00 68 89");

struct Mbpoll {
    int exitCode = -1;
    QString output;
};

Mbpoll runMbpoll(const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("mbpoll"), args);
    Mbpoll r;
    if (!p.waitForFinished(15000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.exitCode = p.exitCode();
    r.output = QString::fromLocal8Bit(p.readAll());
    return r;
}

// "[n]: \tvalue" lines of mbpoll's output; values above 32767 also come
// with their signed reading in brackets.
std::vector<int> registerValues(const QString &output)
{
    std::vector<int> values;
    static const QRegularExpression line(QStringLiteral(R"(^\[\d+\]:\s+(\d+)(?: \(-\d+\))?\s*$)"),
                                         QRegularExpression::MultilineOption);
    for (auto it = line.globalMatch(output); it.hasNext();)
        values.push_back(it.next().captured(1).toInt());
    return values;
}

TEST(SimWithMbpoll, IndependentMasterAgrees)
{
    const struct {
        QStringList simArgs;
        QStringList mbpollArgs; // before the port
        std::vector<int> values;
        const char *error; // expected in mbpoll's output when no values come
    } cases[] = {
        {{}, {"-a", "1", "-r", "1", "-c", "5", "-t", "4"}, {12345, 123, 1234, 0, 0}, nullptr},
        {{"--address", "7", "--values", "1,2,3,65535,40000"},
         {"-a", "7", "-r", "1", "-c", "5", "-t", "4"},
         {1, 2, 3, 65535, 40000},
         nullptr},
        {{}, {"-a", "1", "-r", "8", "-c", "1", "-t", "4"}, {0}, nullptr},
        {{}, {"-a", "1", "-r", "7", "-c", "3", "-t", "4"}, {}, "Illegal data address"},
        {{}, {"-a", "1", "-r", "1", "-c", "1", "-t", "3"}, {}, "Illegal function"},
        {{"--split", "4", "--gap", "2"},
         {"-a", "1", "-r", "1", "-c", "3", "-t", "4"},
         {12345, 123, 1234},
         nullptr},
    };
    for (const auto &c : cases) {
        SimProcess sim;
        ASSERT_TRUE(sim.start(c.simArgs));
        QStringList args = c.mbpollArgs;
        args += QStringList{"-m", "rtu", "-b", "9600", "-P", "none", "-1", sim.slavePath()};
        const Mbpoll r = runMbpoll(args);
        const std::string what = c.mbpollArgs.join(' ').toStdString();
        EXPECT_EQ(registerValues(r.output), c.values) << what << "\n" << r.output.toStdString();
        if (c.error) {
            EXPECT_NE(r.exitCode, 0) << what;
            EXPECT_TRUE(r.output.contains(c.error)) << what << "\n" << r.output.toStdString();
        } else {
            EXPECT_EQ(r.exitCode, 0) << what << "\n" << r.output.toStdString();
        }
        EXPECT_TRUE(sim.stop());
    }
}

TEST(SimOnTheLine, FaultsAsConfigured)
{
    QByteArray badCrc = Reply1;
    badCrc[13] = char(badCrc[13] ^ 0xFF);
    badCrc[14] = char(badCrc[14] ^ 0xFF);
    const struct {
        QStringList args;
        QByteArray expected;
        int minMs; // the reply's last byte comes no earlier
    } cases[] = {
        {{}, Reply1, 0},
        {{"--stray-byte"}, bytes("00") + Reply1, 0},
        {{"--bad-crc"}, badCrc, 0},
        {{"--delay", "150"}, Reply1, 140},
        {{"--split", "3", "--gap", "60"}, Reply1, 110},
        {{"--no-reply"}, QByteArray(), 0},
    };
    for (const auto &c : cases) {
        const std::string what = c.args.join(' ').toStdString();
        SimProcess sim;
        ASSERT_TRUE(sim.start(c.args)) << what;
        PtyClient line;
        ASSERT_TRUE(line.open(sim.slavePath()));
        QElapsedTimer clock;
        clock.start();
        ASSERT_TRUE(line.write(Poll1));
        QByteArray got =
            c.expected.isEmpty() ? line.readFor(400) : line.read(int(c.expected.size()), 2000);
        if (!c.expected.isEmpty()) {
            EXPECT_GE(clock.elapsed(), c.minMs) << what;
            got += line.readFor(50); // and nothing more
        }
        EXPECT_EQ(got, c.expected) << what;
        EXPECT_TRUE(sim.stop()) << what;
    }
}

TEST(SimOnTheLine, PiecesComeApart)
{
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--split", "3", "--gap", "80"}));
    PtyClient line;
    ASSERT_TRUE(line.open(sim.slavePath()));
    ASSERT_TRUE(line.write(Poll1));
    // The first piece alone, then the rest: five bytes per piece.
    EXPECT_EQ(line.read(5, 2000), Reply1.left(5));
    // A request while the answer is still going out is not heard, so no
    // piece of a second answer can mix with the rest of the first.
    ASSERT_TRUE(line.write(Poll1));
    EXPECT_EQ(line.readFor(30), QByteArray());
    EXPECT_EQ(line.read(10, 2000), Reply1.mid(5));
    EXPECT_EQ(line.readFor(250), QByteArray());
    // Once it is out, the module listens again.
    ASSERT_TRUE(line.write(Poll1));
    EXPECT_EQ(line.read(15, 2000), Reply1);
}

TEST(SimOnTheLine, AddressChangeAndSilence)
{
    SimProcess sim;
    ASSERT_TRUE(sim.start({}));
    PtyClient line;
    ASSERT_TRUE(line.open(sim.slavePath()));

    // A bad CRC and another address get nothing.
    ASSERT_TRUE(line.write(bytes("01 03 00 00 00 05 85 C8")));
    EXPECT_EQ(line.readFor(150), QByteArray());
    ASSERT_TRUE(line.write(sim::withCrc(bytes("02 03 00 00 00 05"))));
    EXPECT_EQ(line.readFor(150), QByteArray());

    const QByteArray change = sim::withCrc(bytes("00 06 00 00 00 10"));
    ASSERT_TRUE(line.write(change));
    EXPECT_EQ(line.read(8, 2000), change);
    ASSERT_TRUE(line.write(Poll1));
    EXPECT_EQ(line.readFor(150), QByteArray());
    ASSERT_TRUE(line.write(sim::withCrc(bytes("10 03 00 00 00 01"))));
    EXPECT_EQ(line.read(7, 2000), sim::withCrc(bytes("10 03 02 30 39")));
}

TEST(SimOnTheLine, PortReopensAndGarbageFlows)
{
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--garbage", "2000"}));
    // Opening and closing the port again and again keeps the module there.
    for (int round = 0; round < 3; ++round) {
        PtyClient line;
        ASSERT_TRUE(line.open(sim.slavePath())) << round;
        tcflush(line.fd(), TCIFLUSH);
        // About 2000 bytes a second, without any request.
        const QByteArray junk = line.read(100, 2000);
        EXPECT_GE(junk.size(), 100) << round;
    }
    EXPECT_TRUE(sim.stop());
    EXPECT_EQ(sim.process().exitCode(), 0);
}

// A program that dies in exclusive mode leaves the terminal so (the
// simulator keeps it alive); the simulator lets go once nothing holds the
// device's lock, and never while a program does.
TEST(SimOnTheLine, ExclusiveModeOfAProgramThatDiedIsLetGo)
{
    SimProcess sim;
    ASSERT_TRUE(sim.start({}));
    const QByteArray path = QFile::encodeName(sim.slavePath());
    const auto exclusive = [&] {
        // Root may open a terminal in exclusive mode; the check needs that.
        const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        int on = -1;
        if (fd >= 0) {
            ::ioctl(fd, TIOCGEXCL, &on);
            ::close(fd);
        }
        return on;
    };
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root opens a terminal in exclusive mode to look at it";
    // Held as the programs hold a port: the lock, then exclusive mode.
    const int holder = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(::ioctl(holder, TIOCEXCL), 0);
    QElapsedTimer held;
    held.start();
    while (held.elapsed() < 600)
        ASSERT_EQ(exclusive(), 1) << "let go while the lock was held";
    // Closed without TIOCNXCL, as when the holder is killed.
    ::close(holder);
    EXPECT_TRUE(waitUntil([&] { return exclusive() == 0; }, 2000));
    EXPECT_TRUE(sim.stop());
}

TEST(SimOnTheLine, RequestLog)
{
    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("requests.log"));
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--log-requests", logPath}));
    PtyClient line;
    ASSERT_TRUE(line.open(sim.slavePath()));
    // Ignored requests are logged too: they did arrive.
    ASSERT_TRUE(line.write(sim::withCrc(bytes("02 03 00 00 00 05"))));
    ASSERT_EQ(line.readFor(50), QByteArray());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(line.write(Poll1));
        ASSERT_EQ(line.read(15, 2000).size(), 15);
    }
    // Each line is written before the answer goes out.
    QFile f(logPath);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromLatin1(f.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 4);
    double previous = 0;
    for (const QString &l : lines) {
        EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\d+\.\d{3}$)")).match(l).hasMatch())
            << l.toStdString();
        EXPECT_GT(l.toDouble(), previous);
        previous = l.toDouble();
    }
}

class SimLink : public ::testing::Test
{
protected:
    // The test main's scratch configuration folder, emptied around each test.
    void SetUp() override { PortsFolder::clear(); }
    void TearDown() override { PortsFolder::clear(); }
    QString entry(const char *name) const { return m_ports + '/' + name; }

    const QString m_ports = PortsFolder::path();
};

TEST_F(SimLink, PlacedAndRemoved)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SimProcess sim;
        ASSERT_TRUE(sim.start({"--link", "COM2"}));
        EXPECT_EQ(QFileInfo(entry("COM2")).symLinkTarget(), sim.slavePath());
        // The link works as the port.
        PtyClient line;
        ASSERT_TRUE(line.open(entry("COM2")));
        ASSERT_TRUE(line.write(Poll1));
        EXPECT_EQ(line.read(15, 2000), Reply1);
        ::kill(pid_t(sim.process().processId()), sig);
        ASSERT_TRUE(sim.process().waitForFinished(5000)) << sig;
        EXPECT_EQ(sim.process().exitStatus(), QProcess::NormalExit) << sig;
        EXPECT_EQ(sim.process().exitCode(), 0) << sig;
        EXPECT_FALSE(QFileInfo(entry("COM2")).isSymLink()) << sig;
    }
}

TEST_F(SimLink, LeavesForeignEntriesAlone)
{
    ASSERT_TRUE(QDir().mkpath(m_ports));
    // The user's own entries: a link to an adapter, a plain file.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/ttyUSB0"), entry("COM1")));
    {
        QFile f(entry("COM3"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("keep");
    }
    // What a killed simulator leaves behind may be replaced.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/pts/999999"), entry("COM4")));

    for (const char *port : {"COM1", "COM3"}) {
        SimProcess sim;
        EXPECT_FALSE(sim.start({"--link", port}));
        sim.process().waitForFinished(5000);
        ASSERT_EQ(sim.process().state(), QProcess::NotRunning);
        EXPECT_EQ(sim.process().exitCode(), 1) << port;
        EXPECT_TRUE(sim.process().readAllStandardError().contains("not a simulator's link"));
    }
    EXPECT_EQ(QFileInfo(entry("COM1")).symLinkTarget(), QStringLiteral("/dev/ttyUSB0"));
    QFile kept(entry("COM3"));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("keep"));

    SimProcess sim;
    ASSERT_TRUE(sim.start({"--link", "COM4"}));
    EXPECT_EQ(QFileInfo(entry("COM4")).symLinkTarget(), sim.slavePath());
    EXPECT_TRUE(sim.stop());
    EXPECT_FALSE(QFileInfo::exists(entry("COM4")));
}

// A second simulator on a COMn that a running one serves leaves the live
// link alone, says so in one line and ends with 1; the first serves on and
// removes its link at its own exit.
TEST_F(SimLink, LiveLinkLeftAlone)
{
    SimProcess first;
    ASSERT_TRUE(first.start({"--link", "COM1"}));
    ASSERT_EQ(QFileInfo(entry("COM1")).symLinkTarget(), first.slavePath());

    SimProcess second;
    EXPECT_FALSE(second.start({"--link", "COM1"}));
    second.process().waitForFinished(5000);
    ASSERT_EQ(second.process().state(), QProcess::NotRunning);
    EXPECT_EQ(second.process().exitCode(), 1);
    const QList<QByteArray> said = second.process().readAllStandardError().trimmed().split('\n');
    ASSERT_EQ(said.size(), 1) << said.join('|').toStdString();
    EXPECT_TRUE(said[0].contains("COM1 is served by another simulator")) << said[0].toStdString();
    EXPECT_TRUE(said[0].contains(first.slavePath().toLocal8Bit())) << said[0].toStdString();

    EXPECT_EQ(QFileInfo(entry("COM1")).symLinkTarget(), first.slavePath());
    PtyClient line;
    ASSERT_TRUE(line.open(entry("COM1")));
    ASSERT_TRUE(line.write(Poll1));
    EXPECT_EQ(line.read(15, 2000), Reply1);
    line.close();
    EXPECT_TRUE(first.stop());
    EXPECT_FALSE(QFileInfo(entry("COM1")).isSymLink());

    // Once nobody serves it, the name is free again.
    SimProcess third;
    ASSERT_TRUE(third.start({"--link", "COM1"}));
    EXPECT_EQ(QFileInfo(entry("COM1")).symLinkTarget(), third.slavePath());
    EXPECT_TRUE(third.stop());
}

TEST(SimCommandLine, HelpAndRefusals)
{
    QProcess help;
    help.start(simtest::simProgram(), {"--help"});
    ASSERT_TRUE(help.waitForFinished(5000));
    EXPECT_EQ(help.exitCode(), 0);
    const QString text = QString::fromLocal8Bit(help.readAllStandardOutput());
    // Each option on a line of its own, as the help's option lines begin,
    // and each one the simulator takes.
    static const QRegularExpression optionLine(
        QStringLiteral("^  (?:-h, )?(--[a-z-]+)(?: \\S+)?(?: {2,}.*)?$"),
        QRegularExpression::MultilineOption);
    QStringList listed;
    for (auto m = optionLine.globalMatch(text); m.hasNext();)
        listed << m.next().captured(1);
    for (const char *name : {"--address", "--values", "--drift", "--no-reply", "--delay", "--split",
                             "--gap", "--bad-crc", "--stray-byte", "--garbage", "--silent",
                             "--line-baud", "--link", "--log-requests", "--help"})
        EXPECT_TRUE(listed.contains(QString::fromUtf8(name))) << name;
    EXPECT_EQ(listed.removeDuplicates(), 0);
    for (const QString &name : listed)
        EXPECT_FALSE(sim::parseOptions({name}).error.contains("unknown option"))
            << name.toStdString();

    const QStringList refused[] = {
        {"--bogus"}, {"--address", "300"}, {"--link", "COM0"}, {"--values", "a,b,c"}};
    for (const auto &args : refused) {
        QProcess p;
        p.start(simtest::simProgram(), args);
        ASSERT_TRUE(p.waitForFinished(5000));
        EXPECT_EQ(p.exitCode(), 2) << args.join(' ').toStdString();
        EXPECT_TRUE(p.readAllStandardOutput().isEmpty());
        EXPECT_TRUE(p.readAllStandardError().startsWith("quorvel-sim: "));
    }

    QProcess unwritable;
    unwritable.start(simtest::simProgram(), {"--log-requests", "/nonexistent/dir/log"});
    ASSERT_TRUE(unwritable.waitForFinished(5000));
    EXPECT_EQ(unwritable.exitCode(), 1);
    EXPECT_TRUE(unwritable.readAllStandardError().contains("/nonexistent/dir/log"));
}

} // namespace
