// The real program started over what a crash, a full disk or a careless
// user left in its folders: it comes up, with bounded memory, and says what
// it found.
#include "recording/core/journal.h"
#include "recording/core/partfile.h"
#include "recording/core/recordmessages.h"
#include "testing/cpu.h"
#include "testing/readback.h"
#include "testing/testhostrun.h"

#include <QDir>
#include <QFile>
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

} // namespace

class StartupTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<TestHostRun> host;

    QString path(const QString &name) const { return dir->filePath(name); }

    void start()
    {
        // Only the scratch folders are looked through.
        host = std::make_unique<TestHostRun>(
            dir->path(), path("books"),
            TestHostOptions().env("XDG_CONFIG_HOME", path("home/.config")));
        QVERIFY(host->started());
    }
    void stop()
    {
        const int status = host->stop(SIGTERM, 10000);
        QVERIFY2(status == 0, qPrintable(QString::number(status) + u'\n' + host->log()));
    }

private slots:
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        QVERIFY(QDir().mkpath(path("books")));
        QVERIFY(QDir().mkpath(path("home/Documents")));
    }
    void cleanup() { host.reset(); }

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
        const QString message = host->waitForMessage(120000);
        QVERIFY2(!message.isNull(), qPrintable(host->log()));
        const qint64 peak = memoryStatusKb("VmHWM", host->process().processId());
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
        const QString message = host->waitForMessage(30000);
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
