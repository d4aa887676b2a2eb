// The priority each of the logger's workbook and journal lines is written
// with, given where the line is made: the same for the words of every path,
// so a folder named "lost" or "back" changes nothing.
#include "logger/core/eventlevel.h"
#include "logger/core/recordingevents.h"

#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace
{

// The error text and the reading count are filled in even when saved is true, so a save that
// worked must get its level from the flag and not from a leftover error. The folder goes into both
// the folder and the path, which puts its words into the text under test.
SaveOutcome outcome(bool saved, const QString &folder)
{
    SaveOutcome o;
    o.saved = saved;
    o.tag = 2;
    o.bookName = QStringLiteral("2024-03-05_14时07分09秒_地址2");
    o.folder = folder;
    o.path = folder + QStringLiteral("/a.xlsx");
    o.error = QStringLiteral("No space left on device");
    o.readings = 65533;
    return o;
}

// Each kind gets the same error text, also those that report no failure such as Moved, so only the
// kind can account for a different level.
JournalEvent journalEvent(JournalEvent::Kind kind, const QString &folder)
{
    return {kind, 1, folder, folder + QStringLiteral("/.a.journal"),
            QStringLiteral("Permission denied")};
}

// One recovered book with 17 readings. The two flags are independent: with both set recoveryLines
// must give two warnings, with neither a single notice.
RecoveryReport recovered(bool droppedTail, bool damaged, const QString &folder)
{
    RecoveryReport r;
    // An empty last field stands for a journal that was not damaged; a path there is what brings
    // the line about damage.
    r.books.push_back({folder + QStringLiteral("/.a.journal"), folder + QStringLiteral("/a.xlsx"),
                       17, droppedTail,
                       damaged ? folder + QStringLiteral("/.a.journal.damaged") : QString()});
    return r;
}

// The lines are made by a function and not stored, because the test builds them anew for each
// folder.
struct Case {
    const char *what;
    std::function<QList<EventLine>(const QString &folder)> lines;
    // The level of each line, in order.
    std::vector<EventLevel> levels;
    // Matched as a part of the line, so it must hold no path and nothing else that changes with
    // the folder.
    const char *says; // what the first line says
};

const Case Cases[] = {
    // Failures: a reading may be lost, or a workbook is not where it should be.
    {"a failed save",
     [](const QString &f) { return QList{saveOutcomeText(outcome(false, f))}; },
     {EventLevel::Error},
     "cannot save"},
    {"no journal",
     [](const QString &f) {
         return QList{journalEventText(journalEvent(JournalEvent::Kind::Failed, f), 1)};
     },
     {EventLevel::Error},
     "cannot write the journal"},
    {"journals that cannot be read or saved",
     [](const QString &f) {
         RecoveryReport r;
         // The order matters: the line for the unreadable journal is expected first, and the first
         // line is the one whose words are checked.
         r.unreadable << f + QStringLiteral("/.a.journal");
         r.notSaved << f + QStringLiteral("/.b.journal");
         return recoveryLines(r);
     },
     {EventLevel::Error, EventLevel::Error},
     "cannot read the journal"},
    // Losses that the logger rides out.
    {"a journal written anew",
     [](const QString &f) {
         return QList{journalEventText(journalEvent(JournalEvent::Kind::Replaced, f), 1)};
     },
     {EventLevel::Warning},
     "had vanished"},
    {"journals behind",
     [](const QString &f) {
         return QList{journalEventText(journalEvent(JournalEvent::Kind::Lagging, f), 0)};
     },
     {EventLevel::Warning},
     "warning: the journals"},
    {"a recovery that left out a half-written line, from a damaged journal",
     [](const QString &f) { return recoveryLines(recovered(true, true, f)); },
     {EventLevel::Warning, EventLevel::Warning},
     "half-written"},
    // What comes back.
    {"a whole recovery",
     [](const QString &f) { return recoveryLines(recovered(false, false, f)); },
     {EventLevel::Notice},
     "recovered "},
    {"a journal that takes readings again",
     [](const QString &f) {
         return QList{journalEventText(journalEvent(JournalEvent::Kind::Resumed, f), 1)};
     },
     {EventLevel::Notice},
     "takes readings again"},
    // The rest.
    {"a save",
     [](const QString &f) { return QList{saveOutcomeText(outcome(true, f))}; },
     {EventLevel::Info},
     "saved"},
    {"a journal moved",
     [](const QString &f) {
         return QList{journalEventText(journalEvent(JournalEvent::Kind::Moved, f), 1)};
     },
     {EventLevel::Info},
     "the journal moved"},
};

TEST(EventLevel, EachLineHasTheLevelOfItsKindWhateverItsWords)
{
    for (const Case &c : Cases) {
        // The last two folders hold words that the messages use themselves. A save into
        // "/back/lost/cannot save" must still be Info, though its path reads like a failure; "/x"
        // has none of these words, so there the match must come from the message.
        for (const QString &folder :
             {QStringLiteral("/x"), QStringLiteral("/back/lost/cannot save"),
              QStringLiteral("/stop: warning:")}) {
            const QList<EventLine> lines = c.lines(folder);
            // This has to stop the test: the front line and the levels are indexed below on the
            // strength of equal sizes, and each case lists at least one level.
            ASSERT_EQ(lines.size(), qsizetype(c.levels.size())) << c.what;
            EXPECT_TRUE(lines.front().text.contains(QString::fromUtf8(c.says)))
                << c.what << ": " << lines.front().text.toStdString();
            // Compared as int so that a mismatch prints as plain numbers.
            for (qsizetype i = 0; i < lines.size(); ++i)
                EXPECT_EQ(int(lines[i].level), int(c.levels[size_t(i)]))
                    << c.what << " in " << folder.toStdString() << ": "
                    << lines[i].text.toStdString();
        }
    }
}

// The prefix the journal reads a line's priority from: only on the stream
// JOURNAL_STREAM names, with the number of the level given.
TEST(EventLevel, ThePrefixCarriesTheLevelIntoTheJournalOnly)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray journal = QFile::encodeName(dir.filePath("journal"));
    const QByteArray other = QFile::encodeName(dir.filePath("other"));
    FILE *j = std::fopen(journal.constData(), "w");
    FILE *o = std::fopen(other.constData(), "w");
    ASSERT_TRUE(j && o);
    struct stat st {
    };
    ASSERT_EQ(fstat(fileno(j), &st), 0);
    // The stream is named as device:inode in decimal. Both files lie in one folder and are open
    // together, so it is the inode that tells them apart.
    const QByteArray stream =
        QByteArray::number(qulonglong(st.st_dev)) + ':' + QByteArray::number(qulonglong(st.st_ino));
    // The 1 overwrites a value already there, as when the tests themselves run under systemd.
    ASSERT_EQ(setenv("JOURNAL_STREAM", stream.constData(), 1), 0);
    const struct {
        EventLevel level;
        const char *prefix;
    } levels[] = {{EventLevel::Error, "<3>"},
                  {EventLevel::Warning, "<4>"},
                  {EventLevel::Notice, "<5>"},
                  {EventLevel::Info, "<6>"}};
    // The numbers are the syslog priorities, where a lower one is more severe: 3 is an error, 6 is
    // information.
    for (const auto &l : levels) {
        EXPECT_EQ(journalPrefix(j, l.level), QByteArray(l.prefix));
        EXPECT_TRUE(journalPrefix(o, l.level).isEmpty());
    }
    // The same stream that just got "<3>" must now get nothing, so an answer kept from the earlier
    // calls would fail here. It also keeps the variable from reaching later tests in this process.
    unsetenv("JOURNAL_STREAM");
    EXPECT_TRUE(journalPrefix(j, EventLevel::Error).isEmpty());
    std::fclose(j);
    std::fclose(o);
}

} // namespace
