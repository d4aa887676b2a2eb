// The real quorvel-log as systemd sees it: the notifications on a datagram
// socket standing in for systemd's (READY=1, STATUS=, WATCHDOG=1), and the
// priority in front of each line when its output is a journal stream.
#include "testing/filelimit.h"
#include "testing/programrun.h"
#include "testing/simrunner.h"

#include <QDir>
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

// The lines that only a lost port, a module back, a full disk or a closed
// standard output bring, each with the level it is written with, as the
// journal files it: the logger is taken through all of them on one bus.
class RareLines : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_journal = m_dir.filePath("journal.log");
        ASSERT_TRUE(QFile(m_journal).open(QIODevice::WriteOnly));
        struct stat st {
        };
        ASSERT_EQ(stat(QFile::encodeName(m_journal).constData(), &st), 0);
        m_books = m_dir.filePath("books");
        ASSERT_TRUE(QDir().mkpath(m_books));
        m_flag = m_dir.filePath("disk-full");
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert("XDG_CONFIG_HOME", m_dir.filePath("config"));
        m_env.insert("JOURNAL_STREAM", QStringLiteral("%1:%2").arg(st.st_dev).arg(st.st_ino));
    }

    // The logger's: while the flag file exists, the recording folder's disk
    // is full.
    QProcessEnvironment loggerEnvironment() const
    {
        QProcessEnvironment env = m_env;
        env.insert("LD_PRELOAD", QStringLiteral(QUORVEL_FSSHIM));
        env.insert("ASAN_OPTIONS",
                   env.value("ASAN_OPTIONS") + QStringLiteral(":verify_asan_link_order=0"));
        env.insert("QUORVEL_FULL_WHILE", m_flag);
        env.insert("QUORVEL_FULL_FOLDER", m_books);
        return env;
    }

    // Each line the journal got so far.
    QStringList lines() const
    {
        QFile f(m_journal);
        return f.open(QIODevice::ReadOnly)
                   ? QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts)
                   : QStringList();
    }
    bool says(const QString &text, int timeoutMs = 10000) const
    {
        return QTest::qWaitFor([&] { return lines().join('\n').contains(text); }, timeoutMs);
    }
    bool startSim(SimProcess &sim, const QStringList &args)
    {
        sim.process().setProcessEnvironment(m_env);
        return sim.start(args + QStringList{"--link", "COM7"});
    }
    bool setFull(bool full)
    {
        return full ? QFile(m_flag).open(QIODevice::WriteOnly) : QFile::remove(m_flag);
    }

    QTemporaryDir m_dir;
    QString m_journal, m_books, m_flag;
    QProcessEnvironment m_env;
};

TEST_F(RareLines, EachWithItsLevel)
{
    auto sim = std::make_unique<SimProcess>();
    const QProcessEnvironment loggerEnv = loggerEnvironment();
    ASSERT_TRUE(startSim(*sim, {"--address", "1-4", "--silent", "4"}));
    // Standard output goes to a reader that can go away.
    QProcess reader, logger;
    reader.setStandardOutputFile(QProcess::nullDevice());
    logger.setStandardOutputProcess(&reader);
    reader.start("cat", {});
    ASSERT_TRUE(reader.waitForStarted());
    logger.setProcessEnvironment(loggerEnv);
    logger.setStandardErrorFile(m_journal, QIODevice::Append);
    // Four modules at 9600 baud cannot fit 100 ms: the cycle warning.
    logger.start(QStringLiteral(QUORVEL_LOG_PROGRAM),
                 {"--port", "COM7", "--address", "1-4", "--interval", "100ms", "--timeout", "30",
                  "--out", m_books, "--print", "jsonl"});
    ASSERT_TRUE(logger.waitForStarted());
    const auto log = [&] { return lines().join('\n').toStdString(); };
    ASSERT_TRUE(says("module 4 lost")) << log();
    // The totals file cannot be written while the disk is full, then can.
    ASSERT_TRUE(setFull(true));
    ASSERT_TRUE(says("totals: cannot write")) << log();
    ASSERT_TRUE(setFull(false));
    ASSERT_TRUE(says("totals: written again")) << log();
    // The adapter pulled and given back, with every module answering.
    ASSERT_TRUE(sim->stop());
    sim.reset();
    ASSERT_TRUE(says("port lost")) << log();
    SimProcess again;
    ASSERT_TRUE(startSim(again, {"--address", "1-4"}));
    ASSERT_TRUE(says("port back")) << log();
    ASSERT_TRUE(says("module 4 back", 20000)) << log(); // a backed-off module: within 10 s
    // Its reader gone, standard output can no longer be written; the disk
    // is full again as it stops, so the last totals cannot be written.
    ASSERT_TRUE(setFull(true));
    reader.kill();
    ASSERT_TRUE(reader.waitForFinished(5000));
    ASSERT_TRUE(logger.waitForFinished(15000)) << log();
    EXPECT_EQ(logger.exitCode(), 1) << log(); // the workbooks wait in their journals
    ASSERT_TRUE(setFull(false));

    // A second logger whose standard output is at the largest a file may
    // grow to: its first reading cannot be written there.
    constexpr int Largest = 1 << 20;
    const QString printed = m_dir.filePath("printed.jsonl");
    {
        QFile f(printed);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(Largest));
    }
    QProcess full;
    full.setProcessEnvironment(loggerEnv);
    full.setStandardOutputFile(printed, QIODevice::Append);
    full.setStandardErrorFile(m_journal, QIODevice::Append);
    {
        // Inherited by the logger, with SIGXFSZ ignored, so that the write
        // fails rather than ending it.
        const FileSizeLimit limit(Largest);
        ASSERT_TRUE(limit.ok());
        full.start(QStringLiteral(QUORVEL_LOG_PROGRAM),
                   {"--port", "COM7", "--address", "1", "--out", m_books, "--print", "jsonl"});
        ASSERT_TRUE(full.waitForStarted());
    }
    ASSERT_TRUE(full.waitForFinished(15000)) << log();
    EXPECT_EQ(full.exitCode(), 0) << log();

    const struct {
        const char *says;
        const char *prefix;
    } expected[] = {
        {"warning: one cycle over 4 modules needs at least 111 ms", "<4>"},
        {"totals: cannot write", "<4>"},
        {"; trying again every second", "<4>"},
        {"totals: written again to ", "<5>"},
        {"port lost: COM7", "<4>"},
        {"port back: COM7", "<5>"},
        {"module 4 back", "<5>"},
        {"standard output closed: stopping", "<6>"},
        {"cannot write to standard output: File too large; stopping", "<3>"},
        {"the lifetime totals of the last second are lost", "<4>"},
    };
    const QStringList got = lines();
    for (const auto &e : expected) {
        const auto it = std::find_if(got.begin(), got.end(),
                                     [&](const QString &l) { return l.contains(e.says); });
        ASSERT_NE(it, got.end()) << e.says << "\n" << log();
        EXPECT_TRUE(it->startsWith(e.prefix)) << it->toStdString();
    }
}
