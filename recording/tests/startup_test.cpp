// The real program started over what a crash, a full disk or a careless
// user left in its folders: it comes up, with bounded memory, and says what
// it found.
#include "journal.h"
#include "partfile.h"
#include "readback.h"
#include "recordmessages.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace
{
const QString Stamp = QStringLiteral("2024-03-05_14时07分09秒");

ReadingRow row(int serial)
{
    return {serial,
            {QDate(2024, 3, 5), QTime(14, 7, 9 + serial)},
            {"12.345V", "0.123mA", "1.234W"},
            u'.'};
}

// Peak resident memory of a running process, in KiB; -1 when unknown.
qint64 peakRssKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}
} // namespace

class StartupTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    QProcess host;
    QStringList lines;

    QString path(const QString &name) const { return dir->filePath(name); }

    void start()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Only the scratch folders are looked through.
        env.insert("HOME", path("home"));
        env.insert("XDG_CONFIG_HOME", path("home/.config"));
        env.insert("QUORVEL_TEST_APPPATH", path("books"));
        env.insert("QUORVEL_TEST_MESSAGES", "1");
        host.setProcessEnvironment(env);
        host.setWorkingDirectory(dir->path());
        host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        host.start(QStringLiteral(QUORVEL_TESTHOST), {});
        QVERIFY(host.waitForStarted(10000));
    }
    // The first message box's text, line breaks restored; null when none
    // came in time or the program ended.
    QString waitForMessage(int timeoutMs)
    {
        QString found;
        (void)QTest::qWaitFor(
            [&] {
                while (host.canReadLine()) {
                    const QString line = QString::fromUtf8(host.readLine()).chopped(1);
                    lines << line;
                    if (found.isNull() && line.startsWith("message: "))
                        found = line.mid(9).replace(QLatin1String("\\n"), QLatin1String("\n"));
                }
                return !found.isNull() || host.state() == QProcess::NotRunning;
            },
            timeoutMs);
        return found;
    }
    void stop()
    {
        host.terminate();
        QVERIFY2(host.waitForFinished(10000), qPrintable(lines.join(u'\n')));
        QCOMPARE(host.exitStatus(), QProcess::NormalExit);
        QCOMPARE(host.exitCode(), 0);
    }

private slots:
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        QVERIFY(QDir().mkpath(path("books")));
        QVERIFY(QDir().mkpath(path("home/Documents")));
        lines.clear();
    }
    void cleanup()
    {
        if (host.state() != QProcess::NotRunning) {
            host.kill();
            host.waitForFinished(5000);
        }
    }

    // A journal that ends in a hole far larger than memory: its rows come
    // back, the rest is left unread and the journal kept.
    void journalLargerThanMemory()
    {
        const QString journal = path("books/." + Stamp + ".journal");
        {
            QFile f(journal);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(journalHeader(Stamp) + journalLine(row(1)) + journalLine(row(2)) +
                    journalLine(row(3)));
            QVERIFY(f.resize(qint64(64) << 30)); // sparse: no room taken on the disk
        }
        start();
        const QString message = waitForMessage(120000);
        QVERIFY2(!message.isNull(), qPrintable(lines.join(u'\n')));
        const qint64 peak = peakRssKiB(host.processId());
        QVERIFY2(peak > 0 && peak < 512 * 1024, qPrintable(QString::number(peak)));
        stop();

        QVERIFY2(message.startsWith(RecordMsg::Recovered.arg(3)), qPrintable(message));
        QVERIFY2(message.contains(RecordMsg::JournalDamaged + "\n" + journal + ".damaged"),
                 qPrintable(message));
        QVERIFY(!QFile::exists(journal));
        QCOMPARE(QFileInfo(journal + ".damaged").size(), qint64(64) << 30);
        const ReadBook book = readBack(path("books/" + Stamp + ".xlsx"));
        QVERIFY2(book.error.isEmpty(), qPrintable(book.error));
        QCOMPARE(book.maxRow, 4);
        QCOMPARE(book.shownRow(4).value(0), QString("3"));
    }

    // A save killed half-way, in either folder, and one still running.
    void strayPartFilesGo()
    {
        const QString journal = path("books/." + Stamp + ".journal");
        {
            QFile f(journal);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(journalHeader(Stamp) + journalLine(row(1)));
        }
        const QStringList strays{
            path("books/" + partFileName(Stamp, 0x1234abcd)),
            path("home/Documents/" + partFileName("2024-01-01_00时00分00秒", 7))};
        for (const QString &stray : strays) {
            QFile f(stray);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        HeldPartFile running;
        QString error;
        const QString held = path("books/" + partFileName(Stamp, 0xabcdef01));
        QCOMPARE(running.create(held, &error), HeldPartFile::Result::Held);

        start();
        const QString message = waitForMessage(30000);
        QVERIFY2(message.startsWith(RecordMsg::Recovered.arg(1)), qPrintable(message));
        stop();
        for (const QString &stray : strays)
            QVERIFY2(!QFile::exists(stray), qPrintable(stray));
        QVERIFY(QFile::exists(held));
        QVERIFY(QFile::exists(path("books/" + Stamp + ".xlsx")));
    }
};

QTEST_GUILESS_MAIN(StartupTest)
#include "startup_test.moc"
