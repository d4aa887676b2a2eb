/*
 * Runs a child process and turns its output into lists of lines. Output enters m_out and m_err
 * through collect(), which waitFor(), linesStarting() and finished() call; out(), err() and log()
 * show what was taken in up to then. Bytes after the last line break wait in m_outRest and
 * m_errRest until the rest of the line comes or finished() adds them as a last line.
 */
#include "testing/programrun.h"

#include "testing/waituntil.h"

#include <QTest>
#include <signal.h>
#include <utility>

ProgramRun::ProgramRun(Channels channels) : m_channels(channels)
{
    switch (channels) {
    case Channels::Separate:
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        break;
    case Channels::Merged:
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        break;
    case Channels::StdoutOnly:
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        break;
    }
}

ProgramRun::~ProgramRun()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool ProgramRun::start(const QString &program, const QStringList &args, int timeoutMs)
{
    m_process.start(program, args);
    return m_process.waitForStarted(timeoutMs);
}

void ProgramRun::collect()
{
    const auto take = [this](QProcess::ProcessChannel channel, QStringList &into,
                             QByteArray &rest) {
        m_process.setReadChannel(channel);
        rest += m_process.readAll();
        qsizetype nl;
        // Lines are cut as bytes and decoded whole, so a UTF-8 character split between two reads
        // survives. "ab\ncd" adds "ab" and leaves "cd" in rest.
        while ((nl = rest.indexOf('\n')) >= 0) {
            into << QString::fromUtf8(rest.left(nl));
            rest.remove(0, nl + 1);
        }
    };
    take(QProcess::StandardOutput, m_out, m_outRest);
    if (m_channels == Channels::Separate)
        take(QProcess::StandardError, m_err, m_errRest);
}

bool ProgramRun::waitFor(const std::function<bool()> &pred, int timeoutMs)
{
    return waitUntil(
        [&] {
            collect();
            return pred();
        },
        timeoutMs);
}

QString ProgramRun::waitForLine(const QString &prefix, int timeoutMs)
{
    QString found;
    (void)waitFor(
        [&] {
            // m_taken outlives the call, and the loop stops at the first match, so later lines are
            // left for the next call. Lines passed over are not looked at again.
            while (found.isNull() && m_taken < m_out.size()) {
                const QString &line = m_out[m_taken++];
                if (line.startsWith(prefix))
                    found = line.mid(prefix.size());
            }
            return !found.isNull() || m_process.state() == QProcess::NotRunning;
        },
        timeoutMs);
    return found;
}

QStringList ProgramRun::linesStarting(const QString &prefix)
{
    collect();
    QStringList lines;
    for (const QString &line : m_out)
        if (line.startsWith(prefix))
            lines << line;
    return lines;
}

int ProgramRun::stop(int signal, int timeoutMs)
{
    // An ended process has the id 0, and kill() with 0 would signal the test's own process group.
    if (m_process.state() != QProcess::NotRunning)
        ::kill(pid_t(m_process.processId()), signal);
    return finished(timeoutMs);
}

int ProgramRun::finished(int timeoutMs)
{
    // waitForFinished() returns false for a process that has already ended, so the state is asked
    // first.
    if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(timeoutMs))
        return -1;
    collect();
    // A last line without its line break counts too.
    if (!m_outRest.isEmpty())
        m_out << QString::fromUtf8(std::exchange(m_outRest, {}));
    if (!m_errRest.isEmpty())
        m_err << QString::fromUtf8(std::exchange(m_errRest, {}));
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

QString ProgramRun::log() const
{
    if (m_channels != Channels::Separate)
        return m_out.join(u'\n');
    return QStringLiteral("stdout:\n") + m_out.join(u'\n') + QStringLiteral("\nstderr:\n") +
           m_err.join(u'\n');
}
