// The append-only log under the journal and the broker's spool: opening
// fresh and again, records cut short, the lock against another process,
// anything but a regular file in its place, setting a damaged file aside, a
// full disk; and the journal's bytes against a file an earlier build wrote.
#include "recording/core/appendlog.h"
#include "recording/core/journal.h"
#include "recording/core/recovery.h"
#include "recording/core/tests/journalsample.h"
#include "recording/tests/faultyfolder.h"
#include "testing/filelimit.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

AppendLogOptions options(AppendLogOptions::Create create = AppendLogOptions::Create::Always)
{
    AppendLogOptions o;
    o.what = QStringLiteral("the log");
    o.create = create;
    o.framing = {'\n', 16};
    return o;
}

TEST(AppendLog, OpensFreshAndGoesOnWhereItWasLeft)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("log");
    AppendLogOptions held = options();
    held.flush.holdBytes = 8;
    {
        AppendLog log;
        QString error;
        ASSERT_EQ(log.open(path, held, &error), AppendLog::Opened::Ok) << error.toStdString();
        EXPECT_EQ(log.size(), 0);
        ASSERT_TRUE(log.append("a\n"));
        // Held until a block's worth, or the next record written at once.
        log.hold("h1\n");
        EXPECT_EQ(readFile(path), QByteArray("a\n"));
        EXPECT_EQ(log.sizeWithHeld(), 5);
        ASSERT_TRUE(log.append("bc\n"));
        EXPECT_EQ(readFile(path), QByteArray("a\nh1\nbc\n"));
        log.hold("h2\n");
        log.hold("h3\n");
        log.hold("h4\n"); // past 8 bytes held: written
        EXPECT_EQ(readFile(path), QByteArray("a\nh1\nbc\nh2\nh3\nh4\n"));
        log.hold("h5\n");
        EXPECT_TRUE(log.unsynced());
        ASSERT_TRUE(log.sync());
        EXPECT_FALSE(log.unsynced());
        EXPECT_EQ(log.contents(), readFile(path));
    }
    // Closing wrote what was held; the next open goes on at the end.
    EXPECT_EQ(readFile(path), QByteArray("a\nh1\nbc\nh2\nh3\nh4\nh5\n"));
    AppendLog again;
    QString error;
    ASSERT_EQ(again.open(path, options(), &error), AppendLog::Opened::Ok);
    EXPECT_EQ(again.size(), 20);
    ASSERT_TRUE(again.append("d\n"));
    QByteArray record;
    ASSERT_TRUE(again.read(again.size() - 2, 2, &record));
    EXPECT_EQ(record, QByteArray("d\n"));
    EXPECT_FALSE(again.read(again.size() - 1, 2, &record));

    // Only a new one, or only one that is there.
    AppendLog other;
    EXPECT_EQ(other.open(path, options(AppendLogOptions::Create::New), &error),
              AppendLog::Opened::Taken);
    EXPECT_EQ(other.open(dir.filePath("none"), options(AppendLogOptions::Create::Never), &error),
              AppendLog::Opened::Missing);
    EXPECT_FALSE(QFile::exists(dir.filePath("none")));
}

TEST(AppendLog, ARecordCutShortIsCutOffAndSaidSo)
{
    struct Case {
        const char *name;
        QByteArray found;
        QByteArray kept;
        qint64 torn;
    };
    const QByteArray longRun(40, 'x'); // past the bound of 16
    const Case cases[] = {
        {"whole", "a\nbc\n", "a\nbc\n", 0},
        {"half a record", "a\nbc\nde", "a\nbc\n", 2},
        {"nothing whole", "abc", "", 3},
        {"a run past the bound, cut short", "a\n" + longRun, "a\n", 40},
        {"a run past the bound, ended", "a\n" + longRun + "\nb", "a\n" + longRun + "\n", 1},
        {"empty", "", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath("log");
        ASSERT_TRUE(writeFile(path, c.found));
        AppendLogOptions o = options(AppendLogOptions::Create::Never);
        o.cutTornTail = true;
        AppendLog log;
        QString error;
        ASSERT_EQ(log.open(path, o, &error), AppendLog::Opened::Ok) << error.toStdString();
        EXPECT_EQ(log.tornBytes(), c.torn);
        EXPECT_EQ(readFile(path), c.kept);
        EXPECT_EQ(log.size(), c.kept.size());
        // What follows starts a record of its own.
        ASSERT_TRUE(log.append("z\n"));
        EXPECT_EQ(readFile(path), c.kept + "z\n");
    }

    // A scan gives each whole record with its offset, each run past the
    // bound, and where the torn tail starts, and cuts nothing itself.
    QTemporaryDir dir;
    const QString path = dir.filePath("log");
    const QByteArray found = "a\n" + longRun + "\nbc\nd";
    ASSERT_TRUE(writeFile(path, found));
    AppendLog log;
    QString error;
    ASSERT_EQ(log.open(path, options(), &error), AppendLog::Opened::Ok);
    QList<QPair<QByteArray, qint64>> records;
    QList<qint64> overlong;
    const AppendLog::Scan scan = log.scan(
        [&](QByteArrayView r, qint64 at) {
            records.append({r.toByteArray(), at});
        },
        [&](qint64 at) { overlong.append(at); });
    EXPECT_TRUE(scan.ok);
    EXPECT_EQ(records, (QList<QPair<QByteArray, qint64>>{{"a\n", 0}, {"bc\n", 43}}));
    EXPECT_EQ(overlong, QList<qint64>{2});
    EXPECT_EQ(scan.goodEnd, 46);
    EXPECT_EQ(scan.tornBytes, 1);
    EXPECT_EQ(readFile(path), found);
    ASSERT_TRUE(log.cutTornTail(scan));
    EXPECT_EQ(readFile(path), found.chopped(1));
}

TEST(AppendLog, OnlyARegularFileOfItsOwn)
{
    QTemporaryDir dir;
    const QString target = dir.filePath("elsewhere");
    ASSERT_TRUE(writeFile(target, "keep me\n"));
    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString link = dir.filePath("link");
    ASSERT_TRUE(QFile::link(target, link));
    const QString dangling = dir.filePath("dangling");
    ASSERT_TRUE(QFile::link(dir.filePath("made-through-the-link"), dangling));
    const QString folder = dir.filePath("folder");
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder"));
    struct Case {
        QString path;
        const char *kind;
    };
    for (const Case &c : {Case{fifo, "a FIFO"}, Case{link, "a symbolic link"},
                          Case{dangling, "a symbolic link"}, Case{folder, "a folder"}}) {
        SCOPED_TRACE(c.kind);
        for (const auto create : {AppendLogOptions::Create::Always, AppendLogOptions::Create::New,
                                  AppendLogOptions::Create::Never}) {
            AppendLog log;
            QString error;
            const AppendLog::Opened opened = log.open(c.path, options(create), &error);
            EXPECT_NE(opened, AppendLog::Opened::Ok);
            EXPECT_FALSE(log.isOpen());
            if (create != AppendLogOptions::Create::New) {
                EXPECT_EQ(opened, AppendLog::Opened::NotRegular);
                EXPECT_TRUE(error.contains(QLatin1String(c.kind))) << error.toStdString();
                EXPECT_TRUE(error.contains(QLatin1String("left as it is"))) << error.toStdString();
                EXPECT_TRUE(error.contains(c.path)) << error.toStdString();
            }
        }
    }
    EXPECT_EQ(readFile(target), QByteArray("keep me\n"));
    EXPECT_FALSE(QFile::exists(dir.filePath("made-through-the-link")));
}

// Another process opens the file and holds the lock until told to go.
class LockHolder
{
public:
    explicit LockHolder(const QString &path)
    {
        if (::pipe(m_ready) != 0 || ::pipe(m_go) != 0)
            return;
        const QByteArray name = QFile::encodeName(path);
        m_pid = ::fork();
        if (m_pid == 0) {
            const int fd = ::open(name.constData(), O_RDWR | O_CLOEXEC);
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            (void)!::write(m_ready[1], &ok, 1);
            char go = 0;
            (void)!::read(m_go[0], &go, 1);
            ::_exit(0);
        }
    }
    // The lock is held, or the deadline passed.
    bool holding(int timeoutMs = 5000)
    {
        pollfd p{m_ready[0], POLLIN, 0};
        char ok = 0;
        return m_pid > 0 && ::poll(&p, 1, timeoutMs) == 1 && ::read(m_ready[0], &ok, 1) == 1 &&
               ok == 'y';
    }
    // Lets go and waits for the process to end.
    void release()
    {
        if (m_pid <= 0)
            return;
        (void)!::write(m_go[1], "g", 1);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    ~LockHolder()
    {
        release();
        for (int fd : {m_ready[0], m_ready[1], m_go[0], m_go[1]})
            if (fd >= 0)
                ::close(fd);
    }

private:
    int m_ready[2] = {-1, -1};
    int m_go[2] = {-1, -1};
    pid_t m_pid = -1;
};

TEST(AppendLog, AnotherProcessHoldingItIsRefusedUntilItLetsGo)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("log");
    ASSERT_TRUE(writeFile(path, "a\n"));
    LockHolder other(path);
    ASSERT_TRUE(other.holding());
    AppendLogOptions o = options();
    o.busyAdvice = QStringLiteral(" by another logger; give each its own");
    AppendLog log;
    QString error;
    EXPECT_EQ(log.open(path, o, &error), AppendLog::Opened::Busy);
    EXPECT_EQ(
        error,
        QStringLiteral("the log %1 is in use by another logger; give each its own").arg(path));
    EXPECT_FALSE(log.isOpen());
    EXPECT_EQ(readFile(path), QByteArray("a\n"));
    other.release();
    ASSERT_EQ(log.open(path, o, &error), AppendLog::Opened::Ok) << error.toStdString();
    EXPECT_EQ(log.size(), 2);
    // Held now: the same process opening it again is refused too.
    AppendLog second;
    EXPECT_EQ(second.open(path, o, &error), AppendLog::Opened::Busy);
}

TEST(AppendLog, ADamagedFileIsSetAsideAndAFreshOneTakesItsPlace)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("log");
    ASSERT_TRUE(writeFile(path, "good\nbad!\n"));
    ASSERT_TRUE(writeFile(path + ".damaged", "an earlier one\n"));
    AppendLog log;
    QString error;
    ASSERT_EQ(log.open(path, options(), &error), AppendLog::Opened::Ok);
    const QString aside = log.setAside([&](int n) {
        return path + (n == 1 ? QStringLiteral(".damaged") : QStringLiteral(".damaged-%1").arg(n));
    });
    // The name taken is never replaced.
    EXPECT_EQ(aside, path + ".damaged-2");
    EXPECT_EQ(readFile(path + ".damaged"), QByteArray("an earlier one\n"));
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(log.stillNamed());
    // The descriptor is still on it: the good records can be copied out.
    EXPECT_EQ(log.contents(), QByteArray("good\nbad!\n"));

    AppendLog fresh;
    ASSERT_EQ(fresh.open(path + ".new", options(AppendLogOptions::Create::New), &error),
              AppendLog::Opened::Ok);
    ASSERT_TRUE(fresh.append("good\n"));
    ASSERT_TRUE(log.replaceWith(fresh));
    EXPECT_FALSE(fresh.isOpen());
    EXPECT_FALSE(QFile::exists(path + ".new"));
    EXPECT_TRUE(log.stillNamed());
    ASSERT_TRUE(log.append("next\n"));
    EXPECT_EQ(readFile(path), QByteArray("good\nnext\n"));
    EXPECT_EQ(readFile(aside), QByteArray("good\nbad!\n"));
    // The lock went with it.
    AppendLog second;
    EXPECT_EQ(second.open(path, options(), &error), AppendLog::Opened::Busy);
    ASSERT_TRUE(log.remove());
    EXPECT_FALSE(QFile::exists(path));
}

TEST(AppendLog, AFullDiskTakesBackWhatOfARecordWentIn)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath("small");
    Tmpfs tmpfs(folder, 64);
    // Without the right to mount, a size limit on the files stands in.
    std::unique_ptr<FileSizeLimit> limit;
    if (!tmpfs.ok())
        limit = std::make_unique<FileSizeLimit>(64 * 1024);
    const QString path = QDir(folder).filePath("log");
    AppendLogOptions o = options();
    o.framing.maxRecord = 1000;
    AppendLog log;
    QString error;
    ASSERT_EQ(log.open(path, o, &error), AppendLog::Opened::Ok) << error.toStdString();
    const QByteArray record = QByteArray(999, 'r') + '\n';
    int written = 0;
    while (written < 1000 && log.append(record))
        ++written;
    ASSERT_LT(written, 1000);
    EXPECT_GT(written, 10);
    EXPECT_TRUE(log.folderFault()) << log.error().toStdString();
    EXPECT_TRUE(log.error().startsWith(QStringLiteral("cannot write the log ") + path))
        << log.error().toStdString();
    // Whole records only, and the log goes on from there once there is room.
    EXPECT_EQ(QFileInfo(path).size(), qint64(written) * record.size());
    EXPECT_EQ(log.size(), qint64(written) * record.size());
    limit.reset();
    ASSERT_TRUE(log.truncate(log.size() - 4 * record.size()));
    ASSERT_TRUE(log.append("after\n"));
    const QByteArray after = readFile(path);
    EXPECT_EQ(after.size(), qint64(written - 4) * record.size() + 6);
    EXPECT_TRUE(after.endsWith(record + "after\n"));
}

// The journal's bytes stay those an earlier build wrote for the same rows,
// and the file that build wrote is read back and recovered.
TEST(JournalBytes, AsAnEarlierBuildWroteThem)
{
    const QByteArray before = readFile(QStringLiteral(QUORVEL_FIXTURES "/sample.journal"));
    ASSERT_NE(before, QByteArray("<missing>"));
    QTemporaryDir dir;
    const QString written = writeSampleJournal(dir.path());
    ASSERT_FALSE(written.isEmpty());
    EXPECT_EQ(readFile(written), before);
    ASSERT_TRUE(QFile::remove(written));

    const JournalContents read = parseJournal(before);
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(read.stamp, SampleStamp);
    EXPECT_EQ(read.rows, sampleRows());
    EXPECT_EQ(read.commit, sampleCommit());
    EXPECT_FALSE(read.droppedTail);
    EXPECT_EQ(read.damagedLines, 0);

    // Cut short by a crash in its last line: recovered without it.
    const QString kept = QDir(dir.path()).filePath(journalFileName(SampleStamp));
    const qsizetype lastRow = before.lastIndexOf("\n4\t") + 1;
    ASSERT_TRUE(writeFile(kept, before.left(lastRow + 10)));
    const RecoveryReport report = recoverJournals({dir.path()});
    ASSERT_EQ(report.books.size(), size_t(1)) << recoveryMessage(report).toStdString();
    EXPECT_EQ(report.books[0].readings, 3);
    EXPECT_TRUE(report.books[0].droppedTail);
    EXPECT_FALSE(QFile::exists(kept));
}

} // namespace
