// The recording folder failing under a recording, through the real recorder
// and the start-up that follows: every reading ends up in exactly one
// workbook, read back by openpyxl, and no journal is left behind.
#include "recording/core/journal.h"
#include "recording/core/recordformat.h"
#include "recording/core/recordmessages.h"
#include "recording/core/recovery.h"
#include "recording/recorder.h"
#include "recording/tests/faultyfolder.h"
#include "recording/tests/recorderbench.h"
#include "testing/filelimit.h"
#include "testing/readback.h"
#include "testing/scratch.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace
{
enum class Fault {
    Full,          // the folder fills up during the recording
    FullThenFreed, // and so does the documents folder; then room is made
    NoRoomForBook, // room for the journal, none for the workbook
    ReadOnly,      // the folder becomes read-only during the recording
    Recreated,     // removed with everything in it, and made again
    Removed,       // removed with everything in it
    NameTooLong,   // the folder's path leaves no room for a file's name
};

void deliverPosted()
{
    QCoreApplication::sendPostedEvents();
}

// A start of the program: recovery, then its message if any.
QStringList startAgain(const QString &app)
{
    Bench next(app);
    next.rec.RecoverJournals();
    next.rec.waitForSaves();
    deliverPosted();
    return next.messages;
}
} // namespace

Q_DECLARE_METATYPE(Fault)

class FolderFaultsTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<ScratchHome> dir;

    QString path(const QString &name) const { return dir->filePath(name); }
    QString docs() const
    {
        return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    }
private slots:
    void init()
    {
        dir = std::make_unique<ScratchHome>();
        QVERIFY(dir->isValid());
    }
    void cleanup() { dir.reset(); }

    void folderFault_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<bool>("crash");
        const std::pair<const char *, Fault> faults[] = {
            {"full", Fault::Full},
            {"full everywhere, then freed", Fault::FullThenFreed},
            {"no room for the workbook", Fault::NoRoomForBook},
            {"read-only", Fault::ReadOnly},
            {"removed and made again", Fault::Recreated},
            {"removed", Fault::Removed},
            {"name too long", Fault::NameTooLong},
        };
        for (const auto &[name, fault] : faults) {
            QTest::addRow("%s, then saved", name) << fault << false;
            QTest::addRow("%s, then killed", name) << fault << true;
        }
    }

    void folderFault()
    {
        QFETCH(Fault, fault);
        QFETCH(bool, crash);
        const bool small =
            fault == Fault::Full || fault == Fault::FullThenFreed || fault == Fault::NoRoomForBook;
        const QString app = fault == Fault::NameTooLong ? deepFolder(dir->path()) : path("app");
        QVERIFY(!app.isEmpty() && QDir().mkpath(app));
        std::unique_ptr<Tmpfs> tmpfs;
        if (small) {
            tmpfs = std::make_unique<Tmpfs>(app, 256);
            // Without the right to mount, a size limit stands in for a full
            // disk; it holds for every folder, so nothing can move.
            if (!tmpfs->ok() && fault != Fault::Full)
                QSKIP("needs a tmpfs of its own (root)");
        }
        const bool limited = small && !tmpfs->ok();
        if (limited && crash)
            QSKIP("a kill while no folder takes a file loses what only memory held; needs a "
                  "tmpfs of its own (root)");
        // Past the journal's first page when the folder is full.
        const int readings = fault == Fault::Full || fault == Fault::FullThenFreed ? 80 : 3;
        // The documents folder takes nothing either.
        if (fault == Fault::FullThenFreed) {
            QFile blocker(path("blocker"));
            QVERIFY(blocker.open(QIODevice::WriteOnly));
            qputenv("HOME", (blocker.fileName() + "/home").toUtf8());
        }
        const int afterwards = fault == Fault::FullThenFreed ? 1 : 0;
        std::unique_ptr<ReadOnlyFolder> readOnly;

        QStringList told;
        {
            Bench b(app);
            b.command2.click();
            b.readings(3);
            b.rec.waitForSaves();
            std::unique_ptr<FileSizeLimit> limit;
            switch (fault) {
            case Fault::FullThenFreed:
                QVERIFY(fillUp(app, 0));
                break;
            case Fault::Full:
                if (limited)
                    limit = std::make_unique<FileSizeLimit>(1024);
                else
                    QVERIFY(fillUp(app, 0));
                break;
            case Fault::NoRoomForBook:
                QVERIFY(fillUp(app, 4096));
                break;
            case Fault::ReadOnly:
                readOnly = std::make_unique<ReadOnlyFolder>(app);
                if (!readOnly->ok())
                    QSKIP("cannot make a folder read-only here (root without the right to)");
                break;
            case Fault::Recreated:
                QVERIFY(QDir(app).removeRecursively());
                QVERIFY(QDir().mkpath(app));
                break;
            case Fault::Removed:
                QVERIFY(QDir(app).removeRecursively());
                break;
            case Fault::NameTooLong:
                break;
            }
            b.readings(readings);
            b.rec.waitForSaves();
            limit.reset();
            if (fault == Fault::FullThenFreed)
                QVERIFY(QFile::remove(app + "/filler"));
            // The journal takes every row back once a folder has room.
            b.readings(afterwards);
            b.rec.waitForSaves();
            if (!crash) {
                b.stopAndSave();
                b.rec.waitForSaves();
                QCOMPARE(b.vars.RecordFlag, QString("0"));
            }
            deliverPosted();
            told = b.messages;
            // Killed: the recorder goes without a save, its journal stays.
        }

        const QString docs = this->docs();
        QStringList expected;
        switch (fault) {
        case Fault::Full:
            if (!limited)
                expected << RecordMsg::journalMoved(docs) << RecordMsg::savedElsewhere(docs);
            break;
        case Fault::FullThenFreed:
            expected << RecordMsg::journalFailed(app);
            break;
        case Fault::NoRoomForBook:
        case Fault::ReadOnly:
        case Fault::NameTooLong:
            expected << RecordMsg::savedElsewhere(docs);
            break;
        case Fault::Recreated:
            expected << RecordMsg::journalReplaced(app);
            break;
        case Fault::Removed:
            expected << RecordMsg::journalReplaced(docs) << RecordMsg::savedElsewhere(docs);
            break;
        }
        if (crash)
            expected.removeAll(RecordMsg::savedElsewhere(docs));
        if (!limited)
            QVERIFY2(told == expected, qPrintable(told.join(" | ")));

        // The next start rebuilds a workbook only for a recording that was
        // not saved, and a start after it finds nothing to do, even while
        // the folder is still at fault.
        const int total = 3 + readings + afterwards;
        const QStringList recovered = startAgain(app);
        if (crash) {
            QCOMPARE(recovered.size(), 1);
            QVERIFY2(recovered[0].startsWith(RecordMsg::Recovered.arg(total)),
                     qPrintable(recovered[0]));
        } else {
            QCOMPARE(recovered, QStringList());
        }
        QCOMPARE(startAgain(app), QStringList());
        checkExactlyOnce({app, docs}, total);

        // A journal that could not be removed goes once it can be.
        readOnly.reset();
        QCOMPARE(startAgain(app), QStringList());
        checkExactlyOnce({app, docs}, total);
        for (const QString &folder : {app, docs})
            QCOMPARE(journalsIn(folder), QStringList());
    }

    // The first save that lands in the documents folder says so; when that
    // is the one made as the window closes, at once, as a failed one does.
    void documentsFolderSaveAtShutDownIsToldAtOnce()
    {
        QFile blocker(path("blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QString app = blocker.fileName() + "/app";
        {
            Bench b(app);
            b.command2.click();
            b.readings(2);
            b.rec.SaveWorkbook();
            QCOMPARE(b.rec.finishSaves(), RecordMsg::savedElsewhere(docs()));
            deliverPosted();
            QCOMPARE(b.messages, QStringList());
        }
        checkExactlyOnce({docs()}, 2);
        QVERIFY(QFile::remove(docs() + "/2024-03-05_14时07分09秒.xlsx"));
        {
            // Told already during the run: nothing more at the close.
            Bench b(app);
            b.command2.click();
            b.readings(2);
            b.stopAndSave();
            b.rec.waitForSaves();
            QTRY_COMPARE_WITH_TIMEOUT(b.messages, QStringList{RecordMsg::savedElsewhere(docs())},
                                      5000);
            b.now = T0.addSecs(60);
            b.command2.click();
            b.readings(1);
            b.rec.SaveWorkbook();
            QCOMPARE(b.rec.finishSaves(), QString());
        }
    }

private:
    // The recording's readings, T0 + 1 s on, all in one workbook, once each.
    void checkExactlyOnce(const QStringList &folders, int readings)
    {
        QStringList books;
        for (const QString &folder : folders)
            for (const QString &name : QDir(folder).entryList({"*.xlsx"}, QDir::Files))
                books << QDir(folder).filePath(name);
        QCOMPARE(books.size(), 1);
        const ReadBook book = readBack(books[0]);
        QVERIFY2(book.error.isEmpty(), qPrintable(book.error));
        QCOMPARE(book.maxRow, readings + 1);
        for (int r = 2; r <= readings + 1; ++r) {
            QCOMPARE(book.shownRow(r).value(0), QString::number(r - 1));
            QCOMPARE(book.shownRow(r).value(1), rowTimeText(T0.addSecs(r - 1)));
        }
    }
};

QTEST_MAIN(FolderFaultsTest)
#include "folderfaults_test.moc"
