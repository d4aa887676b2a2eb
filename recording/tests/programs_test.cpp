// The faults a recording must come through without losing a reading or
// writing one twice, run against both programs that record: the window
// (through the test host) on the simulated module, and quorvel-log on a bus
// of one module played by the simulator. One table, two programs.
#include "recording/core/journal.h"
#include "recording/tests/faultyfolder.h"
#include "testing/printto.h"
#include "testing/readback.h"
#include "testing/scratch.h"
#include "testing/simrunner.h"
#include "testing/testhostrun.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <ctime>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>

namespace
{

const QString Values = QStringLiteral("23456,789,4321");
const QStringList Shown{"23.456V", "0.789mA", "4.321W"};
const QStringList Header{"序号", "时间", "电压", "电流", "功率"};

enum class Program { Window, Logger };

enum class Fault {
    // Killed right after the saved workbook got its name, before its
    // journal went: the next start must not write the readings again.
    KillAfterRenameOfSave,
    // The same in the save of a start-up recovery.
    KillAfterRenameOfRecoverySave,
    // The disk fills up for a few seconds, then has space again: the
    // readings of that time and after are in a journal once it has.
    DiskFullThenFreed,
    // The recording folder is removed and made again.
    FolderRemovedAndMadeAgain,
    // Killed as the workbook writer makes its first scratch file: the next
    // start rebuilds the workbook and leaves nothing else behind.
    KillInTheMiddleOfASave,
    // Killed as the journal is made, before its first line: nothing to
    // rebuild, and the empty journal goes without a word.
    KillAsTheJournalIsMade,
    // A real disk full at the end: the save fails, said in the program's own
    // words, and the journal stays for the next start.
    SaveOnAFullDisk,
};

struct Case {
    Program program;
    Fault fault;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << (c.program == Program::Window ? "the window" : "quorvel-log") << ", fault "
        << int(c.fault);
}

double monotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// Files under folder, recursively, whose names match.
QStringList filesUnder(const QString &folder, const QStringList &patterns)
{
    QStringList out;
    QDirIterator it(folder, patterns, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    out.sort();
    return out;
}

// One run of one of the programs, recording into `books` or only starting
// over what is there.
class Recording
{
public:
    Recording(Program program, const QString &folder, const QString &books,
              const simtest::SimProcess &sim, const QString &requestLog, bool record,
              const QMap<QString, QString> &shim = {})
        : m_requestLog(requestLog)
    {
        if (program == Program::Window) {
            TestHostOptions options;
            if (record)
                options.autostart();
            for (auto it = shim.begin(); it != shim.end(); ++it)
                options.diskShim(it.key(), it.value());
            m_host = std::make_unique<TestHostRun>(folder, books, options);
            return;
        }
        m_logger = std::make_unique<ProgramRun>(ProgramRun::Channels::Merged);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", folder + "/home");
        if (!shim.isEmpty())
            preloadDiskShim(env, shim);
        m_logger->setEnvironment(env);
        // Module 2 is not on the bus: a run that only starts over records
        // nothing of its own.
        m_logger->start(QStringLiteral(QUORVEL_LOG_PROGRAM),
                        {"--port", sim.slavePath(), "--address", record ? "1" : "2", "--interval",
                         "200ms", "--out", books, "--print", "jsonl"});
    }

    ProgramRun &run() { return m_host ? static_cast<ProgramRun &>(*m_host) : *m_logger; }

    // The workbook being recorded, without its extension.
    QString bookName()
    {
        if (m_host)
            return m_host->waitForLine("autostart: recording ", 15000);
        if (!m_logger->waitFor([&] { return !printed().isEmpty(); }, 15000))
            return {};
        return printed().first().value("workbook").toString().chopped(5);
    }

    // Readings known to be recorded by now: the logger prints each one once
    // it is in its workbook and handed to its journal; the window records a
    // poll's reading when its reply is checked, 300 ms after the request,
    // and a second more is given for a loaded machine.
    int recorded()
    {
        if (m_logger)
            return int(printed().size());
        const double now = monotonicMs();
        const QList<double> times = simtest::requestTimes(m_requestLog);
        return int(
            std::count_if(times.begin(), times.end(), [&](double t) { return t <= now - 1300; }));
    }

    bool waitForRecorded(int n, int timeoutMs = 15000)
    {
        return run().waitFor([&] { return recorded() >= n; }, timeoutMs);
    }

    // The normal end, which saves.
    void close()
    {
        if (m_host) {
            m_host->process().terminate();
            m_host->process().waitForFinished(20000);
        } else {
            m_logger->stop(SIGTERM, 20000);
        }
    }

    // Starting over: waits until the program is up and done with what it
    // found, then closes it.
    bool startOverAndClose(const QStringList &folders)
    {
        const bool done = startOver(folders);
        close();
        return done;
    }

    // Waits until the program is up and done with what it found.
    bool startOver(const QStringList &folders)
    {
        const auto journals = [&] {
            QStringList all;
            for (const QString &f : folders)
                all << filesUnder(f, {".*.journal"});
            return all;
        };
        bool done;
        if (m_host)
            done = m_host->waitFor([&] { return journals().isEmpty(); }, 15000);
        else
            done = m_logger->waitFor(
                [&] { return m_logger->out().join('\n').contains("start: port"); }, 15000);
        return done;
    }

    QString log() { return run().log(); }

    // What the program told about journals and recovery: the window's
    // message boxes, the logger's lines about them.
    QStringList told()
    {
        if (m_host)
            return m_host->linesStarting("message: ");
        QStringList lines;
        for (const QString &l : m_logger->out())
            if (l.contains("journal") || l.contains("recovered"))
                lines << l;
        return lines;
    }

private:
    QList<QJsonObject> printed()
    {
        m_logger->collect();
        QList<QJsonObject> found;
        for (const QString &l : m_logger->out()) {
            const QJsonObject o = QJsonDocument::fromJson(l.toUtf8()).object();
            if (o.value("address").toInt() == 1)
                found << o;
        }
        return found;
    }

    QString m_requestLog;
    std::unique_ptr<TestHostRun> m_host;
    std::unique_ptr<ProgramRun> m_logger;
};

class Recordings : public ::testing::TestWithParam<Case>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        m_folder = m_root.filePath("place");
        ASSERT_TRUE(QDir().mkpath(m_folder));
        m_log = m_root.filePath("requests.log");
    }

    // com.txt, the recording folder and the home, all in the place.
    void prepare()
    {
        m_books = m_folder + "/books";
        m_docs = m_folder + "/home/Documents";
        ASSERT_TRUE(QDir().mkpath(m_books));
        ASSERT_TRUE(writeSettingsFile(m_folder));
        QStringList args{"--values", Values, "--log-requests", m_log};
        if (GetParam().program == Program::Window)
            args << "--link"
                 << "COM1";
        ASSERT_TRUE(m_sim.start(args));
    }

    std::unique_ptr<Recording> recording(bool record, const QMap<QString, QString> &shim = {})
    {
        return std::make_unique<Recording>(GetParam().program, m_folder, m_books, m_sim, m_log,
                                           record, shim);
    }

    // The rows of journals in the folders, as recovery would read them.
    int journalRows() const
    {
        int rows = 0;
        for (const QString &folder : {m_books, m_docs})
            for (const QString &j : filesUnder(folder, {".*.journal"})) {
                QFile f(j);
                if (f.open(QIODevice::ReadOnly))
                    rows += parseJournal(f.readAll()).rowCount;
            }
        return rows;
    }

    // Everything in the recording folders, hidden files and folders too.
    QStringList leftIn() const
    {
        QStringList all;
        for (const QString &folder : {m_books, m_docs}) {
            QDirIterator it(folder,
                            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                // The logger's lifetime totals and their lock stay by design.
                if (QFileInfo(path).fileName().contains(QLatin1String("quorvel-totals-")))
                    continue;
                all << QDir(m_folder).relativeFilePath(path);
            }
        }
        all.sort();
        return all;
    }

    // In the end: one workbook, serial numbers 1 to n with n at least
    // `atLeast`, every row the module's reading, and nothing else left.
    void expectOneWholeWorkbook(const QString &bookName, int atLeast)
    {
        QStringList books = filesUnder(m_books, {"*.xlsx"}) + filesUnder(m_docs, {"*.xlsx"});
        ASSERT_EQ(books.size(), 1) << books.join(' ').toStdString();
        EXPECT_EQ(leftIn(), QStringList{QDir(m_folder).relativeFilePath(books[0])});
        EXPECT_EQ(QFileInfo(books[0]).fileName(), bookName + ".xlsx");
        EXPECT_EQ((filesUnder(m_books, {".*.journal"}) + filesUnder(m_docs, {".*.journal"})),
                  QStringList());
        const ReadBook book = readBack(books[0]);
        ASSERT_TRUE(book.error.isEmpty()) << book.error.toStdString();
        EXPECT_EQ(book.shownRow(1), Header);
        EXPECT_GE(book.maxRow - 1, atLeast);
        for (int r = 2; r <= book.maxRow; ++r) {
            ASSERT_EQ(book.shownRow(r).value(0), QString::number(r - 1));
            EXPECT_EQ(book.shownRow(r).mid(2), Shown) << "row " << r;
        }
    }

    QTemporaryDir m_root;
    QString m_folder, m_books, m_docs, m_log;
    simtest::SimProcess m_sim;
};

class Faults : public Recordings
{
};

// The start after a run that ended without saving, for each program.
class StartOver : public Recordings
{
};

// A journal left behind with a damaged line: its other readings are
// rebuilt, and the journal is kept aside under a name of its own, which is
// said once.
TEST_P(StartOver, DamagedJournalIsKeptAndSaidOnce)
{
    prepare();
    const QString stamp = QStringLiteral("2024-03-05_14时07分09秒_地址1");
    const LocalStamp at{QDate(2024, 3, 5), QTime(14, 7, 9)};
    const auto row = [&](int serial) {
        return journalLine({serial, at, {Shown[0], Shown[1], Shown[2]}, u'.'});
    };
    QByteArray damaged = row(2);
    damaged[4] = 'x';
    const QString journal = m_books + '/' + journalFileName(stamp);
    ASSERT_TRUE(writeFile(journal, journalHeader(stamp) + row(1) + damaged + row(3)));

    auto again = recording(false);
    ASSERT_TRUE(again->startOver({m_books, m_docs})) << again->log().toStdString();
    const QString kept = journal + ".damaged";
    EXPECT_TRUE(QFile::exists(kept));
    EXPECT_TRUE(again->run().waitFor([&] { return !again->told().filter(kept).isEmpty(); }, 10000))
        << again->log().toStdString();
    again->close();
    const QStringList told = again->told().filter(kept);
    EXPECT_EQ(told.size(), 1) << again->log().toStdString();
    const ReadBook book = readBack(m_books + '/' + stamp + ".xlsx");
    ASSERT_TRUE(book.error.isEmpty()) << book.error.toStdString();
    // Each reading in the row of its serial number; the damaged one's is
    // empty.
    EXPECT_EQ(book.maxRow, 4);
    EXPECT_EQ(book.shownRow(2).value(0), "1");
    EXPECT_EQ(book.shownRow(3).join(""), "");
    EXPECT_EQ(book.shownRow(4).value(0), "3");
}

TEST_P(Faults, NoReadingLostNoneWrittenTwice)
{
    const Fault fault = GetParam().fault;
    std::unique_ptr<Tmpfs> tmpfs;
    if (fault == Fault::SaveOnAFullDisk) {
        tmpfs = std::make_unique<Tmpfs>(m_folder, 1024);
        if (!tmpfs->ok())
            GTEST_SKIP() << "needs a tmpfs of its own (root)";
    }
    prepare();
    const QMap<QString, QString> killAtRename{{"QUORVEL_KILL_AFTER_RENAME", ".xlsx"}};
    // libxlsxwriter names its scratch files tmp.XXXXXXXXXX.
    const QMap<QString, QString> killAtScratch{{"QUORVEL_KILL_AFTER_CREATE", "tmp*"}};
    const QMap<QString, QString> killAtJournal{{"QUORVEL_KILL_AFTER_CREATE", ".*.journal"}};
    // The disk shim plays the full disk, so that it is full from a moment
    // the test chooses, with the journal's last block as full as the rest.
    const QString full = m_root.filePath("disk-full");
    const QMap<QString, QString> diskFull{
        {"QUORVEL_FULL_WHILE", full},
        {"QUORVEL_FULL_FOLDER", QFileInfo(m_folder).canonicalFilePath()}};
    QString bookName;
    int mustHave = 0;
    {
        QMap<QString, QString> shim;
        switch (fault) {
        case Fault::KillAfterRenameOfSave:
            shim = killAtRename;
            break;
        case Fault::DiskFullThenFreed:
            shim = diskFull;
            break;
        case Fault::KillInTheMiddleOfASave:
            shim = killAtScratch;
            break;
        case Fault::KillAsTheJournalIsMade:
            shim = killAtJournal;
            break;
        default:
            break;
        }
        auto rec = recording(true, shim);
        if (fault == Fault::KillAsTheJournalIsMade) {
            rec->run().finished(20000);
            ASSERT_EQ(rec->run().process().exitStatus(), QProcess::CrashExit)
                << rec->log().toStdString();
            ASSERT_FALSE(filesUnder(m_books, {".*.journal"}).isEmpty());
            auto again = recording(false);
            ASSERT_TRUE(again->startOverAndClose({m_books, m_docs})) << again->log().toStdString();
            EXPECT_EQ(leftIn(), QStringList());
            EXPECT_EQ(again->told(), QStringList());
            return;
        }
        bookName = rec->bookName();
        ASSERT_FALSE(bookName.isEmpty()) << rec->log().toStdString();
        ASSERT_TRUE(rec->waitForRecorded(3)) << rec->log().toStdString();
        switch (fault) {
        case Fault::KillAsTheJournalIsMade:
            break;
        case Fault::KillAfterRenameOfSave:
        case Fault::KillInTheMiddleOfASave:
            mustHave = rec->recorded();
            rec->close();
            ASSERT_EQ(rec->run().process().exitStatus(), QProcess::CrashExit)
                << rec->log().toStdString();
            break;
        case Fault::KillAfterRenameOfRecoverySave:
            mustHave = rec->recorded();
            rec->run().stop(SIGKILL);
            break;
        case Fault::SaveOnAFullDisk: {
            mustHave = rec->recorded();
            ASSERT_TRUE(fillUp(m_folder, 0));
            rec->close();
            ASSERT_EQ(rec->run().process().exitStatus(), QProcess::NormalExit)
                << rec->log().toStdString();
            const QString out = rec->log();
            // The writer's own reports stay out of it.
            EXPECT_FALSE(out.contains("[ERROR]")) << out.toStdString();
            if (GetParam().program == Program::Logger) {
                EXPECT_EQ(rec->run().process().exitCode(), 1) << out.toStdString();
                EXPECT_TRUE(out.contains("cannot save")) << out.toStdString();
            }
            ASSERT_TRUE(QFile::remove(m_folder + "/filler"));
            break;
        }
        case Fault::DiskFullThenFreed:
        case Fault::FolderRemovedAndMadeAgain: {
            if (fault == Fault::DiskFullThenFreed) {
                ASSERT_TRUE(writeFile(full, {}));
            } else {
                // The program may be making a file in it (a probe) meanwhile.
                ASSERT_TRUE(QTest::qWaitFor(
                    [&] {
                        return QDir(m_books).removeRecursively() || !QFileInfo::exists(m_books);
                    },
                    5000));
            }
            // Readings go on coming meanwhile.
            const int before = rec->recorded();
            ASSERT_TRUE(rec->waitForRecorded(before + 6)) << rec->log().toStdString();
            if (fault == Fault::DiskFullThenFreed)
                ASSERT_TRUE(QFile::remove(full));
            else
                ASSERT_TRUE(QDir().mkpath(m_books));
            // What was recorded up to now reaches a journal, with what follows.
            const int now = rec->recorded();
            ASSERT_TRUE(rec->waitForRecorded(now + 2)) << rec->log().toStdString();
            EXPECT_TRUE(rec->run().waitFor([&] { return journalRows() >= now; }, 15000))
                << journalRows() << " rows in journals, " << now << " recorded\n"
                << rec->log().toStdString();
            mustHave = now;
            rec->run().stop(SIGKILL);
            break;
        }
        }
    }
    if (fault == Fault::KillAfterRenameOfRecoverySave) {
        // The start-up recovery writes the workbook and is killed at its
        // rename.
        auto recovering = recording(false, killAtRename);
        recovering->run().finished(20000);
        ASSERT_EQ(recovering->run().process().exitStatus(), QProcess::CrashExit)
            << recovering->log().toStdString();
    }
    auto again = recording(false);
    ASSERT_TRUE(again->startOverAndClose({m_books, m_docs})) << again->log().toStdString();
    expectOneWholeWorkbook(bookName, mustHave);
}

std::string programName(const ::testing::TestParamInfo<Case> &info)
{
    return info.param.program == Program::Window ? "Window" : "Logger";
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, StartOver,
                         ::testing::Values(Case{Program::Window, {}}, Case{Program::Logger, {}}),
                         programName);

INSTANTIATE_TEST_SUITE_P(
    BothPrograms, Faults,
    ::testing::Values(Case{Program::Window, Fault::KillAfterRenameOfSave},
                      Case{Program::Logger, Fault::KillAfterRenameOfSave},
                      Case{Program::Window, Fault::KillAfterRenameOfRecoverySave},
                      Case{Program::Logger, Fault::KillAfterRenameOfRecoverySave},
                      Case{Program::Window, Fault::DiskFullThenFreed},
                      Case{Program::Logger, Fault::DiskFullThenFreed},
                      Case{Program::Window, Fault::FolderRemovedAndMadeAgain},
                      Case{Program::Logger, Fault::FolderRemovedAndMadeAgain},
                      Case{Program::Window, Fault::KillInTheMiddleOfASave},
                      Case{Program::Logger, Fault::KillInTheMiddleOfASave},
                      Case{Program::Window, Fault::KillAsTheJournalIsMade},
                      Case{Program::Logger, Fault::KillAsTheJournalIsMade},
                      Case{Program::Window, Fault::SaveOnAFullDisk},
                      Case{Program::Logger, Fault::SaveOnAFullDisk}),
    [](const ::testing::TestParamInfo<Case> &info) {
        const char *fault = "";
        switch (info.param.fault) {
        case Fault::KillAfterRenameOfSave:
            fault = "KillAfterRenameOfSave";
            break;
        case Fault::KillAfterRenameOfRecoverySave:
            fault = "KillAfterRenameOfRecoverySave";
            break;
        case Fault::DiskFullThenFreed:
            fault = "DiskFullThenFreed";
            break;
        case Fault::FolderRemovedAndMadeAgain:
            fault = "FolderRemovedAndMadeAgain";
            break;
        case Fault::KillInTheMiddleOfASave:
            fault = "KillInTheMiddleOfASave";
            break;
        case Fault::KillAsTheJournalIsMade:
            fault = "KillAsTheJournalIsMade";
            break;
        case Fault::SaveOnAFullDisk:
            fault = "SaveOnAFullDisk";
            break;
        }
        return programName(info) + fault;
    });

} // namespace
