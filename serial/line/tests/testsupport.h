#pragma once

// Real pseudo-terminals, another process holding a port, and waiting on
// conditions with a deadline; with the shared ports folder and CPU reader.

#include "testing/cpu.h"
#include "testing/portsfolder.h"
#include "testing/printto.h"
#include "testing/waituntil.h"

#include <QByteArray>
#include <QColor>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTest>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace testsupport
{

// The port indicator's colours: closed and open.
inline const QColor Black(0, 0, 0);
inline const QColor Green(0, 255, 0);

// Keeps the event loop running for the given time (measurement windows only).
inline void runEventsFor(int ms)
{
    QTest::qWait(ms);
}

// A pseudo-terminal: the program under test opens the slave as its port, the
// test plays the far end on the master.
class Pty
{
public:
    Pty()
    {
        int slave = -1;
        char name[256] = {};
        if (openpty(&m_master, &slave, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        // Only the program under test keeps the slave open, as with a device.
        ::close(slave);
        fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
        m_slavePath = QString::fromLocal8Bit(name);
    }
    ~Pty() { closeMaster(); }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    QString slavePath() const { return m_slavePath; }
    int master() const { return m_master; }

    void write(const QByteArray &bytes)
    {
        if (::write(m_master, bytes.constData(), bytes.size()) != bytes.size())
            throw std::runtime_error("write to pty master failed");
    }

    // Whatever the far end has sent so far.
    QByteArray readAvailable()
    {
        char buf[4096];
        const ssize_t n = ::read(m_master, buf, sizeof buf);
        return n > 0 ? QByteArray(buf, n) : QByteArray();
    }

    // The line settings the slave is set to.
    termios attributes() const
    {
        termios t{};
        tcgetattr(m_master, &t);
        return t;
    }

    // The far end goes away, as an unplugged adapter does.
    void closeMaster()
    {
        if (m_master >= 0)
            ::close(m_master);
        m_master = -1;
    }

private:
    int m_master = -1;
    QString m_slavePath;
};

// Another program that holds a device open, as a second instance would.
class HeldPort
{
public:
    explicit HeldPort(const QString &device)
    {
        m_process.start(QStringLiteral(QUORVEL_HOLDPORT), {device});
        QDeadlineTimer deadline(10000);
        while (!m_process.canReadLine() && !deadline.hasExpired() &&
               m_process.state() != QProcess::NotRunning)
            m_process.waitForReadyRead(100);
        m_line = QString::fromLocal8Bit(m_process.readLine()).trimmed();
    }
    ~HeldPort()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
    bool holds() const { return m_line == QLatin1String("held"); }
    QString line() const { return m_line; }

private:
    QProcess m_process;
    QString m_line;
};

} // namespace testsupport
