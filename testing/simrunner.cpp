/*
 * Starts the simulator, learns the terminal path from its first line of output and exchanges raw
 * bytes over that terminal. SimProcess::start() has to succeed before slavePath() has a path to
 * give to PtyClient::open(). requestTimes() works apart from both, on the log file alone.
 */
#include "testing/simrunner.h"

#include <QDeadlineTimer>
#include <QFile>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace simtest
{

QList<double> requestTimes(const QString &log, int address)
{
    QList<double> times;
    QFile f(log);
    if (!f.open(QIODevice::ReadOnly))
        return times;
    const QList<QByteArray> lines = f.readAll().split('\n');
    // The piece after the last line break is skipped: "1\n2\n3" gives 1 and 2, as the 3 may still
    // be growing.
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        // "time" with one module, "time address" with several.
        const QList<QByteArray> parts = lines[i].trimmed().split(' ');
        if (parts[0].isEmpty())
            continue;
        if (address != 0 && (parts.size() != 2 || parts[1].toInt() != address))
            continue;
        times << parts[0].toDouble();
    }
    return times;
}

QString simProgram()
{
    return QStringLiteral(QUORVEL_SIM_PROGRAM);
}

SimProcess::~SimProcess()
{
    // Tries SIGTERM through stop() first, and kills only when that does not report a clean end.
    if (m_process.state() != QProcess::NotRunning && !stop(3000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

bool SimProcess::start(const QStringList &args, int timeoutMs)
{
    m_process.setProgram(simProgram());
    m_process.setArguments(args);
    m_process.setReadChannel(QProcess::StandardOutput);
    m_process.start();
    // Set before the wait for the start, so starting and printing the first line share one
    // timeoutMs.
    QDeadlineTimer deadline(timeoutMs);
    if (!m_process.waitForStarted(timeoutMs))
        return false;
    while (!m_process.canReadLine()) {
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
            return false;
        m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    m_slave = QString::fromLocal8Bit(m_process.readLine()).trimmed();
    return !m_slave.isEmpty();
}

bool SimProcess::stop(int timeoutMs)
{
    if (m_process.state() == QProcess::NotRunning)
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    m_process.terminate();
    if (!m_process.waitForFinished(timeoutMs))
        return false;
    return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}

bool PtyClient::open(const QString &path)
{
    close();
    // O_NOCTTY keeps the terminal from becoming the test's controlling terminal. With O_NONBLOCK a
    // read without data returns at once, which leaves the waiting to poll().
    m_fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m_fd < 0)
        return false;
    termios t{};
    if (tcgetattr(m_fd, &t) != 0)
        return false;
    // Without raw mode the terminal would echo, wait for whole lines and translate line breaks,
    // which spoils binary data.
    cfmakeraw(&t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    return tcsetattr(m_fd, TCSANOW, &t) == 0;
}

void PtyClient::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool PtyClient::write(const QByteArray &bytes)
{
    // A write that takes only part of the bytes counts as failed; the rest is not tried again.
    return m_fd >= 0 && ::write(m_fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
}

QByteArray PtyClient::read(int count, int timeoutMs)
{
    QByteArray got;
    QDeadlineTimer deadline(timeoutMs);
    while (got.size() < count && !deadline.hasExpired()) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, int(qMax<qint64>(0, deadline.remainingTime()))) <= 0)
            continue;
        char buf[4096];
        // Takes whatever is there, up to the buffer size, so the result can be longer than count.
        const ssize_t n = ::read(m_fd, buf, sizeof buf);
        if (n > 0)
            got.append(buf, n);
    }
    return got;
}

} // namespace simtest
