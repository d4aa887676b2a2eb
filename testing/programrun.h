#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <csignal>
#include <functional>

// A program under test with what it prints collected line by line. Every
// wait has a deadline; a program still running at the end is killed.
class ProgramRun
{
public:
    enum class Channels {
        Separate,  // stdout and stderr each their own lines
        Merged,    // stderr into stdout
        StdoutOnly // stderr passed through to the test's own
    };

    explicit ProgramRun(Channels channels = Channels::Separate);
    virtual ~ProgramRun();
    ProgramRun(const ProgramRun &) = delete;
    ProgramRun &operator=(const ProgramRun &) = delete;

    void setEnvironment(const QProcessEnvironment &env) { m_process.setProcessEnvironment(env); }
    void setWorkingDirectory(const QString &dir) { m_process.setWorkingDirectory(dir); }
    // True once it has started.
    bool start(const QString &program, const QStringList &args, int timeoutMs = 5000);

    // Takes in the complete lines printed so far.
    void collect();
    // Runs the event loop until pred() holds, collecting output meanwhile.
    bool waitFor(const std::function<bool()> &pred, int timeoutMs);
    // The rest of the first stdout line starting with `prefix` after those
    // an earlier call took, or a null string when none came in time or the
    // program ended.
    QString waitForLine(const QString &prefix, int timeoutMs);
    // Every stdout line so far starting with prefix.
    QStringList linesStarting(const QString &prefix);

    // Sends `signal` (SIGKILL included), then the exit status: -1 when it
    // did not end in time or ended by a signal.
    int stop(int signal = SIGTERM, int timeoutMs = 15000);
    // Waits for the end; the exit status as for stop().
    int finished(int timeoutMs = 15000);

    const QStringList &out() const { return m_out; }
    const QStringList &err() const { return m_err; }
    // stdout alone for one channel, both with headings otherwise.
    QString log() const;
    QProcess &process() { return m_process; }

private:
    Channels m_channels;
    QProcess m_process;
    QStringList m_out, m_err;
    QByteArray m_outRest, m_errRest;
    qsizetype m_taken = 0; // stdout lines that waitForLine has looked at
};
