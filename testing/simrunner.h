#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

// Test support: runs the real quorvel-sim and talks to its terminal like a
// serial master would. Every wait has a deadline.
namespace simtest
{

// Path of the quorvel-sim built alongside the tests.
QString simProgram();

// The arrival times (ms, monotonic clock) in a --log-requests file, of the
// requests to `address`, or of all of them with 0. A last line still being
// written is left out.
QList<double> requestTimes(const QString &log, int address = 0);

class SimProcess
{
public:
    SimProcess() = default;
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;
    ~SimProcess();

    // Starts the simulator and waits for the terminal path it prints.
    bool start(const QStringList &args, int timeoutMs = 5000);
    // SIGTERM, then waits for the exit; true when it ended with status 0.
    bool stop(int timeoutMs = 5000);

    QString slavePath() const { return m_slave; }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    QString m_slave;
};

// The program's side of a pseudo-terminal, opened raw.
class PtyClient
{
public:
    PtyClient() = default;
    PtyClient(const PtyClient &) = delete;
    PtyClient &operator=(const PtyClient &) = delete;
    ~PtyClient() { close(); }

    bool open(const QString &path);
    void close();
    bool write(const QByteArray &bytes);
    // Collects bytes until `count` have arrived or `timeoutMs` has passed.
    QByteArray read(int count, int timeoutMs);
    // Collects bytes for the whole of `windowMs`: for asserting silence.
    QByteArray readFor(int windowMs) { return read(1 << 30, windowMs); }
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

} // namespace simtest
