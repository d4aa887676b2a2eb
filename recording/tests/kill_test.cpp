// The real program, recording from the simulated module, killed with SIGKILL
// and started again: the workbook rebuilt at start-up holds every reading
// recorded up to a second before the kill, as the window showed it.
#include "readback.h"
#include "scratch.h"
#include "simrunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

namespace
{

// The simulated module's registers, and the texts the window shows for them.
const QString Values = QStringLiteral("23456,789,4321");
const QStringList Shown{"23.456V", "0.789mA", "4.321W"};
const QStringList Header{"序号", "时间", "电压", "电流", "功率"};

// Milliseconds of the monotonic clock, as the simulator logs its requests.
double monotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

QList<double> requestTimes(const QString &log)
{
    QList<double> times;
    QFile f(log);
    if (f.open(QIODevice::ReadOnly))
        for (const QByteArray &line : f.readAll().split('\n'))
            if (!line.trimmed().isEmpty())
                times << line.toDouble();
    return times;
}

// quorvel-testhost in the scratch folder, its stdout read line by line.
class Host
{
public:
    Host(const QString &folder, const QString &books, bool autostart)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QUORVEL_TEST_APPPATH", books);
        env.insert("QUORVEL_TEST_MESSAGES", "1");
        if (autostart)
            env.insert("QUORVEL_TEST_AUTOSTART", "1");
        m_process.setProcessEnvironment(env);
        m_process.setWorkingDirectory(folder);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(QUORVEL_TESTHOST), {});
    }
    ~Host()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    // The rest of the first line starting with `prefix`, or a null string
    // when none came within the time.
    QString waitForLine(const QString &prefix, int timeoutMs)
    {
        QString found;
        (void)QTest::qWaitFor(
            [&] {
                while (m_process.canReadLine()) {
                    const QString line = QString::fromUtf8(m_process.readLine()).chopped(1);
                    m_lines << line;
                    if (found.isNull() && line.startsWith(prefix))
                        found = line.mid(prefix.size());
                }
                return !found.isNull() || m_process.state() == QProcess::NotRunning;
            },
            timeoutMs);
        return found;
    }
    QString output() const { return m_lines.join(u'\n'); }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
    QStringList m_lines;
};

TEST(Kill, RecoveryRebuildsTheRecordingUpToASecondBeforeTheKill)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString books = folder.filePath("books");
    ASSERT_TRUE(QDir().mkpath(books));
    ASSERT_TRUE(writeSettingsFile(folder.path()));
    const QString log = folder.filePath("requests.log");

    simtest::SimProcess sim;
    ASSERT_TRUE(sim.start({"--values", Values, "--log-requests", log, "--link", "COM1"}));

    QString bookName;
    double killedAt = 0;
    {
        Host host(folder.path(), books, true);
        bookName = host.waitForLine("autostart: recording ", 15000);
        ASSERT_FALSE(bookName.isEmpty()) << host.output().toStdString();
        // A few seconds of readings, two a second.
        ASSERT_TRUE(QTest::qWaitFor([&] { return requestTimes(log).size() >= 8; }, 15000))
            << host.output().toStdString();
        killedAt = monotonicMs();
        host.process().kill();
        ASSERT_TRUE(host.process().waitForFinished(5000));
        ASSERT_EQ(host.process().exitStatus(), QProcess::CrashExit);
    }
    EXPECT_FALSE(QFile::exists(books + '/' + bookName + ".xlsx"));
    const QList<double> requests = requestTimes(log);
    // A poll's row is written when its reply is checked, 300 ms after it.
    const qsizetype mustHave = std::count_if(requests.begin(), requests.end(),
                                             [&](double t) { return t <= killedAt - 1300; });
    ASSERT_GE(mustHave, 4);

    Host again(folder.path(), books, false);
    const QString message = again.waitForLine("message: ", 15000);
    ASSERT_FALSE(message.isNull()) << again.output().toStdString();
    const QString workbook = books + '/' + bookName + ".xlsx";
    ASSERT_TRUE(QFile::exists(workbook)) << message.toStdString();

    const ReadBook book = readBack(workbook);
    ASSERT_TRUE(book.error.isEmpty()) << book.error.toStdString();
    const int rows = book.maxRow - 1;
    std::printf("kill: %d readings recovered, %lld polled up to 1.3 s before the kill, %lld in "
                "all; \"%s\"\n",
                rows, qlonglong(mustHave), qlonglong(requests.size()), qUtf8Printable(message));
    EXPECT_GE(rows, mustHave);
    EXPECT_LE(rows, requests.size());
    // The message says how many readings came back, and where they are.
    EXPECT_TRUE(message.contains(QString::number(rows))) << message.toStdString();
    EXPECT_TRUE(message.contains(books)) << message.toStdString();
    EXPECT_EQ(book.shownRow(1), Header);
    QDateTime previous = QDateTime::fromString(bookName, "yyyy-MM-dd_hh时mm分ss秒");
    ASSERT_TRUE(previous.isValid());
    for (int r = 2; r <= rows + 1; ++r) {
        const QStringList row = book.shownRow(r);
        EXPECT_EQ(row.value(0), QString::number(r - 1));
        const QDateTime at = QDateTime::fromString(row.value(1), "yyyy-MM-dd  hh:mm:ss");
        EXPECT_TRUE(at >= previous && at <= QDateTime::currentDateTime())
            << row.value(1).toStdString();
        previous = at;
        EXPECT_EQ(row.mid(2), Shown) << "row " << r;
    }
    // The journal goes once its workbook is on the disk.
    EXPECT_EQ(QDir(books).entryList(QDir::Files | QDir::Hidden), QStringList{bookName + ".xlsx"});

    // And the program closes normally afterwards.
    again.process().terminate();
    ASSERT_TRUE(again.process().waitForFinished(10000));
    EXPECT_EQ(again.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(again.process().exitCode(), 0);
}

} // namespace
