// quorvel-sim: the meter module on a pseudo-terminal. See --help.

#include "serial/core/portmap.h"
#include "state/version.h"
#include "tools/simcore.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace
{

// 3.5 characters at 9600 baud are about 3.6 ms; a pseudo-terminal carries a
// whole write at once, so this only has to outlast scheduling jitter.
constexpr double SilenceMs = 4.0;

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char c = 0;
    [[maybe_unused]] auto n = write(signalPipe[1], &c, 1);
}

double nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

void complain(const QString &message)
{
    std::fprintf(stderr, "quorvel-sim: %s\n", message.toLocal8Bit().constData());
}

bool setRaw(int fd)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return false;
    cfmakeraw(&t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

// The rate the master has set the terminal to; 0 when it cannot be told.
int lineBaud(int fd)
{
    termios t{};
    if (fd < 0 || tcgetattr(fd, &t) != 0)
        return 0;
    static const std::pair<speed_t, int> rates[] = {
        {B1200, 1200},   {B2400, 2400},   {B4800, 4800},   {B9600, 9600},
        {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}};
    const speed_t speed = cfgetospeed(&t);
    for (const auto &[s, baud] : rates)
        if (s == speed)
            return baud;
    return 0;
}

QString linkTarget(const QString &path)
{
    QByteArray buf(4096, '\0');
    const ssize_t n = readlink(QFile::encodeName(path).constData(), buf.data(), buf.size() - 1);
    return n < 0 ? QString() : QFile::decodeName(buf.left(n));
}

// The lock of a simulator that serves COMn, held while it runs: a live link
// is told apart from one that a killed simulator left behind.
QString lockPath(const QString &link)
{
    const QFileInfo info(link);
    return info.absolutePath() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".lock");
}

// The descriptor that holds the lock of `link`, or -1 when another
// simulator holds it or it cannot be taken (said).
int claimLink(const QString &link)
{
    const QString path = lockPath(link);
    const QByteArray native = QFile::encodeName(path);
    for (;;) {
        const int fd = open(native.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            complain(QStringLiteral("cannot create %1: %2").arg(path, strerror(errno)));
            return -1;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            close(fd);
            if (error == EWOULDBLOCK) {
                complain(QStringLiteral("%1 is served by another simulator (%2); left as it is")
                             .arg(QFileInfo(link).fileName(), linkTarget(link)));
            } else {
                complain(QStringLiteral("cannot lock %1: %2").arg(path, strerror(error)));
            }
            return -1;
        }
        // The simulator before may have removed the file between our open
        // and our lock: then the lock is on a file nobody else will find.
        struct stat held {
        }, now{};
        if (fstat(fd, &held) == 0 && stat(native.constData(), &now) == 0 &&
            held.st_ino == now.st_ino && held.st_dev == now.st_dev)
            return fd;
        close(fd);
    }
}

void releaseLink(const QString &link, int lock)
{
    unlink(QFile::encodeName(lockPath(link)).constData());
    close(lock);
}

// Puts the COMn link in place. Only a link to a pseudo-terminal, as this
// program leaves behind when it is killed, may be replaced: anything else is
// the user's own (a real adapter, say) and stays.
bool placeLink(const QString &path, const QString &slave)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        complain(QStringLiteral("cannot create the ports folder %1")
                     .arg(QFileInfo(path).absolutePath()));
        return false;
    }
    const QByteArray native = QFile::encodeName(path);
    struct stat st {
    };
    if (lstat(native.constData(), &st) == 0) {
        if (!S_ISLNK(st.st_mode) || !linkTarget(path).startsWith(QLatin1String("/dev/pts/"))) {
            complain(QStringLiteral("%1 already exists and is not a simulator's link; "
                                    "remove it or choose another port")
                         .arg(path));
            return false;
        }
        if (unlink(native.constData()) != 0) {
            complain(QStringLiteral("cannot replace %1: %2").arg(path, strerror(errno)));
            return false;
        }
    }
    if (symlink(QFile::encodeName(slave).constData(), native.constData()) != 0) {
        complain(QStringLiteral("cannot create %1: %2").arg(path, strerror(errno)));
        return false;
    }
    return true;
}

void removeLink(const QString &path, const QString &slave)
{
    // Another simulator may have taken the name over meanwhile.
    if (linkTarget(path) == slave)
        unlink(QFile::encodeName(path).constData());
}

// A program that ends without leaving exclusive mode (TIOCEXCL), killed for
// one, leaves the terminal so: a pseudo-terminal lives on while this side
// holds it, where an adapter's terminal would go with its last user, and
// only root could open it again. The open programs' lock on the device
// (flock) goes with them, so exclusive mode with no lock behind it is let go.
void releaseAbandonedExclusive(int slave)
{
    int exclusive = 0;
    if (ioctl(slave, TIOCGEXCL, &exclusive) != 0 || !exclusive)
        return;
    if (flock(slave, LOCK_EX | LOCK_NB) != 0)
        return; // still held
    ioctl(slave, TIOCNXCL);
    flock(slave, LOCK_UN);
}

class Simulator
{
public:
    // `slave`: the terminal's own side, whose settings are what the master set.
    Simulator(const sim::Options &o, int master, int slave, FILE *log)
        : m_options(o), m_master(master), m_slave(slave), m_log(log), m_framer(SilenceMs), m_bus(o),
          m_start(nowMs())
    {
        m_nextGarbage = m_start;
    }

    // Serves until a signal arrives. Returns the exit status.
    int run()
    {
        for (;;) {
            const double now = nowMs();
            // A few times a second at least, to let go of an abandoned terminal.
            double wake = now + 250;
            if (auto d = m_framer.deadline())
                wake = std::min(wake, *d);
            if (!m_out.empty())
                wake = std::min(wake, m_out.front().atMs);
            if (m_options.garbagePerSecond > 0)
                wake = std::min(wake, m_nextGarbage);
            // To the microsecond: a wait rounded up to whole milliseconds
            // would make each answer up to 1 ms later than the wire's.
            const auto waitNs = qint64(std::max(0.0, wake - now) * 1e6);
            const timespec timeout{time_t(waitNs / 1000000000), long(waitNs % 1000000000)};

            pollfd fds[2] = {{m_master, POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
            const int n = ::ppoll(fds, 2, &timeout, nullptr);
            if (n < 0 && errno != EINTR) {
                complain(QStringLiteral("poll failed: %1").arg(strerror(errno)));
                return 1;
            }
            if (n > 0 && (fds[1].revents & POLLIN))
                return 0;
            if (n > 0 && (fds[0].revents & POLLIN))
                receive();
            const double t = nowMs();
            if (auto f = m_framer.poll(t))
                handle(*f);
            sendDue(t);
            sendGarbage(t);
            releaseAbandonedExclusive(m_slave);
        }
    }

private:
    struct Scheduled {
        double atMs;
        QByteArray bytes;
        double endMs; // when the last piece of its answer is due
    };

    void receive()
    {
        char buf[512];
        const ssize_t n = read(m_master, buf, sizeof buf);
        if (n <= 0)
            return;
        for (const auto &f : m_framer.feed(QByteArray(buf, n), nowMs()))
            handle(f);
    }

    void handle(const sim::Frame &frame)
    {
        if (m_log) {
            if (m_bus.meters.size() > 1 && !frame.bytes.isEmpty())
                std::fprintf(m_log, "%.3f %d\n", frame.arrivalMs, int(uint8_t(frame.bytes[0])));
            else
                std::fprintf(m_log, "%.3f\n", frame.arrivalMs);
            std::fflush(m_log);
        }
        if (m_options.drift) {
            for (sim::Meter &meter : m_bus.meters) {
                const auto base = sim::valuesFor(m_options, meter.address);
                const auto v =
                    sim::driftValues({base[0], base[1], base[2]}, (nowMs() - m_start) / 1000.0);
                std::copy(v.begin(), v.end(), meter.registers.begin());
            }
        }
        // The adapter hears its own sending: the request goes back as it
        // leaves, before anything can answer it.
        if (m_options.echo)
            put(frame.bytes);
        // Half duplex: while an answer is still going out the module cannot
        // hear the line, so a request then gets no answer. Otherwise the
        // first piece of a later answer could join the rest of an earlier
        // one into a whole reply.
        if (frame.arrivalMs < m_talkingUntil)
            return;
        if (m_options.turnaroundMs > 0 &&
            frame.arrivalMs - m_lastAnswerMs < m_options.turnaroundMs) {
            m_tooSoon = !m_tooSoon;
            if (m_tooSoon)
                return;
        }
        const auto reply = m_bus.respond(frame.bytes, lineBaud(m_slave));
        if (!reply)
            return;
        // On a wire the request is still arriving when a terminal has
        // delivered it whole, and the answer takes its time to go back.
        const double base = frame.arrivalMs + sim::lineMs(frame.bytes.size() + reply->first.size(),
                                                          m_options.lineBaud);
        const double start = std::max(base, nowMs());
        const auto pieces = sim::planReply(reply->first, m_options);
        const double end = pieces.empty() ? start : start + pieces.back().atMs;
        for (const auto &p : pieces)
            m_out.push_back({start + p.atMs, p.bytes, end});
        std::stable_sort(m_out.begin(), m_out.end(),
                         [](const Scheduled &a, const Scheduled &b) { return a.atMs < b.atMs; });
    }

    void sendDue(double now)
    {
        while (!m_out.empty() && m_out.front().atMs <= now) {
            put(m_out.front().bytes);
            m_talkingUntil = std::max(m_talkingUntil, m_out.front().endMs);
            m_lastAnswerMs = now;
            m_out.pop_front();
        }
    }

    void sendGarbage(double now)
    {
        if (m_options.garbagePerSecond <= 0 || now < m_nextGarbage)
            return;
        // Bytes owed since the start, sent in small bursts every 10 ms.
        const auto owed = qint64((now - m_start) * m_options.garbagePerSecond / 1000.0);
        QByteArray junk;
        for (; m_garbageSent < owed; ++m_garbageSent)
            junk.append(char(m_random() & 0xFF));
        put(junk);
        m_nextGarbage = now + 10;
    }

    // Nobody may be reading the other side: what does not fit is lost, as on
    // a line with no listener.
    void put(const QByteArray &bytes)
    {
        if (!bytes.isEmpty()) [[maybe_unused]]
            auto n = write(m_master, bytes.constData(), size_t(bytes.size()));
    }

    sim::Options m_options;
    int m_master;
    int m_slave;
    FILE *m_log;
    sim::RequestFramer m_framer;
    sim::Bus m_bus;
    double m_start;
    std::deque<Scheduled> m_out;
    double m_nextGarbage = 0;
    double m_talkingUntil = 0;    // an answer under way has its last piece due then
    double m_lastAnswerMs = -1e9; // when the last piece of an answer went out
    bool m_tooSoon = false;       // the last request that came too soon went unheard
    qint64 m_garbageSent = 0;
    std::minstd_rand m_random{20240305};
};

} // namespace

int main(int argc, char **argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const sim::ParsedOptions parsed = sim::parseOptions(args);
    if (!parsed.error.isEmpty()) {
        complain(parsed.error);
        std::fprintf(stderr, "Try 'quorvel-sim --help' for more information.\n");
        return 2;
    }
    if (parsed.help) {
        std::fputs(sim::helpText().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (parsed.version) {
        std::puts("quorvel-sim " QUORVEL_VERSION);
        return 0;
    }
    const sim::Options &o = parsed.options;

    FILE *log = nullptr;
    if (!o.logFile.isEmpty()) {
        log = std::fopen(QFile::encodeName(o.logFile).constData(), "w");
        if (!log) {
            complain(QStringLiteral("cannot write %1: %2").arg(o.logFile, strerror(errno)));
            return 1;
        }
    }

    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        complain(QStringLiteral("cannot create a pseudo-terminal: %1").arg(strerror(errno)));
        return 1;
    }
    const char *name = ptsname(master);
    const QString slave = name ? QFile::decodeName(name) : QString();
    // Holding the slave side open keeps the master from reading EIO while the
    // tool has the port closed, so the tool can open and close it freely.
    const int keep = name ? open(name, O_RDWR | O_NOCTTY | O_NONBLOCK) : -1;
    if (keep < 0 || !setRaw(master)) {
        complain(QStringLiteral("cannot set up the pseudo-terminal: %1").arg(strerror(errno)));
        return 1;
    }
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

    if (pipe(signalPipe) != 0) {
        complain(QStringLiteral("cannot create a pipe: %1").arg(strerror(errno)));
        return 1;
    }
    fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa {
    };
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    QString linkPath;
    int linkLock = -1;
    if (!o.link.isEmpty()) {
        linkPath = portsFolder() + QLatin1Char('/') + o.link;
        if (!QDir().mkpath(portsFolder())) {
            complain(QStringLiteral("cannot create the ports folder %1").arg(portsFolder()));
            return 1;
        }
        linkLock = claimLink(linkPath);
        if (linkLock < 0)
            return 1;
        if (!placeLink(linkPath, slave)) {
            releaseLink(linkPath, linkLock);
            return 1;
        }
    }

    std::printf("%s\n", name);
    std::fflush(stdout);
    if (!linkPath.isEmpty())
        std::fprintf(stderr, "quorvel-sim: %s is %s\n", o.link.toLocal8Bit().constData(), name);

    Simulator s(o, master, keep, log);
    const int status = s.run();

    if (!linkPath.isEmpty()) {
        removeLink(linkPath, slave);
        releaseLink(linkPath, linkLock);
    }
    if (log)
        std::fclose(log);
    close(keep);
    close(master);
    return status;
}
