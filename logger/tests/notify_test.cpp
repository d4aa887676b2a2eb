// The real quorvel-log as systemd sees it: the notifications on a datagram
// socket standing in for systemd's (READY=1, STATUS=, WATCHDOG=1), and the
// priority in front of each line when its output is a journal stream.
#include "testing/programrun.h"
#include "testing/simrunner.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using simtest::SimProcess;

namespace
{

// What systemd would read from NOTIFY_SOCKET: one datagram per sd_notify().
class NotifySocket
{
public:
    explicit NotifySocket(const QString &path) : m_path(path)
    {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray native = QFile::encodeName(path);
        if (m_fd < 0 || size_t(native.size()) >= sizeof addr.sun_path)
            return;
        std::memcpy(addr.sun_path, native.constData(), size_t(native.size()));
        m_ok = bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~NotifySocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isValid() const { return m_ok; }
    // Every assignment ("READY=1", "STATUS=...") received so far, in order.
    const QStringList &received()
    {
        char buf[4096];
        for (ssize_t n; (n = recv(m_fd, buf, sizeof buf, 0)) > 0;)
            for (const QByteArray &line : QByteArray(buf, n).split('\n'))
                if (!line.isEmpty())
                    m_received << QString::fromUtf8(line);
        return m_received;
    }
    int count(const QString &line) { return int(received().count(line)); }
    QString lastStartingWith(const QString &prefix)
    {
        const QStringList &all = received();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->startsWith(prefix))
                return *it;
        return {};
    }

private:
    QString m_path;
    int m_fd = -1;
    bool m_ok = false;
    QStringList m_received;
};

QString dump(const QStringList &lines)
{
    return lines.join(QLatin1Char('\n'));
}

// The logger told to report to the notify socket in dir, as systemd starts
// a Type=notify service, with a config folder of its own.
bool startUnderSystemd(ProgramRun &logger, const QTemporaryDir &dir, const QStringList &args,
                       const QString &watchdogUsec = QString())
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("NOTIFY_SOCKET", dir.filePath("notify"));
    if (!watchdogUsec.isEmpty())
        env.insert("WATCHDOG_USEC", watchdogUsec);
    env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    logger.setEnvironment(env);
    return logger.start(QStringLiteral(QUORVEL_LOG_PROGRAM),
                        args + QStringList{"--out", dir.filePath("books")});
}

} // namespace

// Ready once polling runs, the live summary as STATUS=, and the watchdog fed
// both while the bus cycle goes round and while the lost port is reopened,
// so that a logger waiting for its adapter is not killed as stuck.
TEST(ServiceNotify, ReadyStatusAndWatchdog)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    NotifySocket systemd(dir.filePath("notify"));
    ASSERT_TRUE(systemd.isValid());
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--address", "1-3", "--silent", "3"}));

    ProgramRun logger(ProgramRun::Channels::StdoutOnly);
    ASSERT_TRUE(startUnderSystemd(
        logger, dir,
        {"--port", sim.slavePath(), "--address", "1-3", "--interval", "200ms", "--timeout", "50"},
        "400000"));

    ASSERT_TRUE(QTest::qWaitFor([&] { return systemd.count("READY=1") > 0; }, 10000))
        << dump(systemd.received()).toStdString();
    EXPECT_EQ(systemd.received().indexOf("READY=1"), 0) << "READY=1 comes first";
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return systemd.lastStartingWith("STATUS=").startsWith(
                "STATUS=2 of 3 modules answering, cycle ");
        },
        10000))
        << dump(systemd.received()).toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return systemd.count("WATCHDOG=1") >= 4; }, 5000))
        << dump(systemd.received()).toStdString();

    // The adapter gone: the status says so, and the watchdog goes on.
    ASSERT_TRUE(sim.stop());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return systemd.lastStartingWith("STATUS=").contains("closed"); }, 10000))
        << dump(systemd.received()).toStdString();
    const int fed = systemd.count("WATCHDOG=1");
    EXPECT_TRUE(QTest::qWaitFor([&] { return systemd.count("WATCHDOG=1") >= fed + 4; }, 5000))
        << dump(systemd.received()).toStdString();

    ASSERT_EQ(logger.stop(), 0);
    EXPECT_EQ(systemd.count("STOPPING=1"), 1) << dump(systemd.received()).toStdString();
}

// Readings that the broker has not taken yet count in the status: here the
// broker's port refuses every connection, so the spool only grows.
TEST(ServiceNotify, StatusCountsTheSpool)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    NotifySocket systemd(dir.filePath("notify"));
    ASSERT_TRUE(systemd.isValid());
    SimProcess sim;
    ASSERT_TRUE(sim.start({"--address", "1"}));

    ProgramRun logger(ProgramRun::Channels::StdoutOnly);
    ASSERT_TRUE(startUnderSystemd(logger, dir,
                                  {"--port", sim.slavePath(), "--address", "1", "--interval",
                                   "100ms", "--mqtt", "mqtt://127.0.0.1:1"}));
    const QRegularExpression waiting(
        QStringLiteral("^STATUS=1 of 1 modules answering, cycle \\d+ ms, ([0-9]+) readings "
                       "waiting for the broker$"));
    const auto waitingNow = [&] {
        const auto m = waiting.match(systemd.lastStartingWith("STATUS="));
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return waitingNow() >= 3; }, 10000))
        << dump(systemd.received()).toStdString();
    EXPECT_EQ(logger.stop(), 0);
}

// What ends the program at start is an error in the journal too.
TEST(ServiceNotify, StartFailuresAreErrors)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString out = dir.filePath("out.log");
    ASSERT_TRUE(QFile(out).open(QIODevice::WriteOnly));
    struct stat st {
    };
    ASSERT_EQ(stat(QFile::encodeName(out).constData(), &st), 0);
    const struct {
        QStringList args;
        int status;
    } cases[] = {
        {{"--port", dir.filePath("no-such-port"), "--address", "1", "--out", dir.path()}, 1},
        {{"--port", "COM1", "--address", "300"}, 2},
    };
    for (const auto &c : cases) {
        QFile(out).resize(0);
        QProcess logger;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("JOURNAL_STREAM", QStringLiteral("%1:%2").arg(st.st_dev).arg(st.st_ino));
        env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        logger.setProcessEnvironment(env);
        logger.setStandardOutputFile(out, QIODevice::Append);
        logger.setStandardErrorFile(out, QIODevice::Append);
        logger.start(QStringLiteral(QUORVEL_LOG_PROGRAM), c.args);
        ASSERT_TRUE(logger.waitForFinished(15000));
        EXPECT_EQ(logger.exitCode(), c.status) << c.args.join(' ').toStdString();
        QFile f(out);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        EXPECT_TRUE(text.startsWith("<3>quorvel-log: ")) << text.toStdString();
    }
}

// With its output a journal stream (JOURNAL_STREAM names the file's device
// and inode, as systemd names its socket) every line starts with its
// priority; output that is not the journal's gets none.
class JournalPriority : public testing::TestWithParam<bool>
{
};

TEST_P(JournalPriority, EachLineCarriesItsLevel)
{
    const bool journal = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString out = dir.filePath("out.log");
    const QString other = dir.filePath("other.log");
    ASSERT_TRUE(QFile(out).open(QIODevice::WriteOnly));
    ASSERT_TRUE(QFile(other).open(QIODevice::WriteOnly));
    struct stat st {
    };
    ASSERT_EQ(stat(QFile::encodeName(journal ? out : other).constData(), &st), 0);

    SimProcess sim;
    ASSERT_TRUE(sim.start({"--address", "1,2", "--silent", "2"}));
    QProcess logger;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("JOURNAL_STREAM", QStringLiteral("%1:%2").arg(st.st_dev).arg(st.st_ino));
    env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    logger.setProcessEnvironment(env);
    logger.setStandardOutputFile(out, QIODevice::Append);
    logger.setStandardErrorFile(out, QIODevice::Append);
    logger.start(QStringLiteral(QUORVEL_LOG_PROGRAM),
                 {"--port", sim.slavePath(), "--address", "1,2", "--interval", "100ms", "--timeout",
                  "30", "--out", dir.filePath("books")});
    ASSERT_TRUE(logger.waitForStarted());
    const auto text = [&] {
        QFile f(out);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return text().contains("module 2 lost"); }, 10000))
        << text().toStdString();
    ::kill(pid_t(logger.processId()), SIGTERM);
    ASSERT_TRUE(logger.waitForFinished(15000));
    EXPECT_EQ(logger.exitCode(), 0) << text().toStdString();

    const QStringList lines = text().split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 4);
    const struct {
        const char *says;
        const char *prefix;
    } expected[] = {
        {"start: port", "<5>"},                // notice
        {"module 2 lost", "<4>"},              // warning
        {"module 1: saved", "<6>"},            // information
        {"stop: every workbook saved", "<5>"}, // notice
        {"cycles: ", "<6>"},                   // the summary: information
        {" good, ", "<6>"},                    // and each module's
    };
    for (const auto &e : expected) {
        const auto it = std::find_if(lines.begin(), lines.end(),
                                     [&](const QString &l) { return l.contains(e.says); });
        ASSERT_NE(it, lines.end()) << e.says << "\n" << text().toStdString();
        EXPECT_EQ(it->startsWith(e.prefix), journal) << it->toStdString();
    }
    for (const QString &l : lines)
        EXPECT_EQ(l.startsWith('<'), journal) << l.toStdString();
}

INSTANTIATE_TEST_SUITE_P(, JournalPriority, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "JournalStream" : "OtherFile");
                         });
