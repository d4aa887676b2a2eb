// Faults a meter on a real bus produces, through the real window with the
// simulated module on a pseudo-terminal as COM1 and a recording on: polling
// goes on, the window keeps handling events, and every recorded row reaches
// the saved workbook (read back by openpyxl).
#include "app/frmmain.h"
#include "app/textbox/textbox.h"
#include "recording/recorder.h"
#include "testing/cpu.h"
#include "testing/printto.h"
#include "testing/readback.h"
#include "testing/simrunner.h"
#include "testing/waituntil.h"
#include "testing/windowfixture.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>

#ifdef __SANITIZE_ADDRESS__
// Freed memory that AddressSanitizer holds back would otherwise look like
// growth to the memory check; a small hold-back still catches late uses.
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=16";
}
#endif

namespace
{

const QStringList Header{"序号", "时间", "电压", "电流", "功率"};
const QStringList Readings{"12.345V", "0.123mA", "1.234W"};

// The longest the event loop went without running a 20 ms timer.
class LoopWatch
{
public:
    LoopWatch()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout,
                         [this] { m_longest = qMax(m_longest, m_sinceLast.restart()); });
        m_sinceLast.start();
        m_timer.start(20);
    }
    qint64 longestGapMs() const { return m_longest; }

private:
    QTimer m_timer;
    QElapsedTimer m_sinceLast;
    qint64 m_longest = 0;
};

class Faults : public WindowFixture
{
protected:
    void TearDown() override
    {
        w.reset();
        sim.reset();
        WindowFixture::TearDown();
    }

    // The simulator with its fault as COM1; the window up with the port
    // open, recording into the scratch folder and polling. Every check's
    // outcome is noted.
    void startRecording(const QStringList &simArgs)
    {
        sim = std::make_unique<simtest::SimProcess>();
        ASSERT_TRUE(
            sim->start(QStringList(simArgs) << QStringLiteral("--link") << QStringLiteral("COM1")));
        rig.open();
        w->vars.AppPath = rig.folder.path();
        outcomes.clear();
        QObject::connect(w->Timer1, &QTimer::timeout, w.get(),
                         [this] { outcomes << w->Message_Show->toPlainText(); });
        w->Command1->click();
        ASSERT_EQ(w->Command1->text(), Caption::PortOpen) << messages.join(' ').toStdString();
        w->Command2->click();
        ASSERT_EQ(w->Command2->text(), Caption::Recording);
        w->Command_OK3->click();
        ASSERT_EQ(w->Command_OK3->text(), Caption::Polling);
    }
    int recordedRows() const { return w->vars.RowNo.toInt() - 2; }
    bool stillPolling() const
    {
        return w->Timer2->isActive() && w->Command_OK3->text() == Caption::Polling;
    }
    // Stops polling and saves with 保 存; the saved workbook's path.
    QString stopAndSave()
    {
        w->Command_OK3->click();
        if (w->Command2->text() != Caption::Save)
            return QStringLiteral("<no save offered>");
        w->Command2->click();
        w->recorder->waitForSaves();
        if (w->Command2->text() != Caption::Record || w->recorder->savedFiles().isEmpty())
            return QStringLiteral("<not saved>");
        return w->recorder->savedFiles().constLast();
    }
    // The workbook holds the header and exactly `rows` readings of the module.
    void expectBook(const QString &path, int rows)
    {
        const ReadBook book = readBack(path);
        ASSERT_TRUE(book.error.isEmpty()) << book.error.toStdString();
        ASSERT_EQ(book.maxRow, rows + 1) << path.toStdString();
        EXPECT_EQ(book.shownRow(1), Header);
        for (int r = 2; r <= rows + 1; ++r) {
            const QStringList row = book.shownRow(r);
            EXPECT_EQ(row.value(0), QString::number(r - 1));
            EXPECT_TRUE(QDateTime::fromString(row.value(1), "yyyy-MM-dd  hh:mm:ss").isValid())
                << row.value(1).toStdString();
            EXPECT_EQ(row.mid(2), Readings) << "row " << r;
        }
    }

    std::unique_ptr<simtest::SimProcess> sim;
    QStringList outcomes;
};

TEST_F(Faults, LineFaultsDuringARecording)
{
    const struct {
        const char *what;
        QStringList args;
        QString outcome; // of every check
    } cases[] = {
        {"split, whole before the check", {"--split", "5", "--gap", "40"}, Msg::CommOk},
        // Cut in three, so that no part that has come in by the check has the
        // length of a whole reply.
        {"split, straddling the check", {"--split", "3", "--gap", "200"}, Msg::CommError},
        {"late, after the check", {"--delay", "400"}, Msg::CommError},
        {"silence", {"--no-reply"}, Msg::CommError},
        {"wrong CRC", {"--bad-crc"}, Msg::CommError},
    };
    constexpr int Checks = 4;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        messages.clear();
        startRecording(c.args);
        LoopWatch loop;
        ASSERT_TRUE(waitUntil([&] { return outcomes.size() >= Checks; }, Checks * 500 + 3000));
        EXPECT_EQ(outcomes, QStringList(outcomes.size(), c.outcome));
        EXPECT_TRUE(stillPolling());
        EXPECT_LT(loop.longestGapMs(), 500);

        const int rows = recordedRows();
        EXPECT_EQ(rows > 0, c.outcome == Msg::CommOk) << rows;
        expectBook(stopAndSave(), rows);
        EXPECT_EQ(messages, QStringList());
        w.reset();
        EXPECT_TRUE(sim->stop());
    }
}

TEST_F(Faults, GarbageFloodFor30Seconds)
{
    startRecording({"--garbage", "100000"});
    LoopWatch loop;
    QElapsedTimer flood;
    flood.start();
    // What Qt and the allocator settle on in the first seconds is no growth.
    ASSERT_TRUE(waitUntil([&] { return flood.elapsed() >= 5000; }, 6000));
    const qint64 before = residentKb();
    ASSERT_GT(before, 0);
    const int checksBefore = int(outcomes.size());
    ASSERT_TRUE(waitUntil([&] { return flood.elapsed() >= 30000; }, 26000));
    const qint64 after = residentKb();
    std::printf("flood: %lld kB resident after 5 s, %lld kB after 30 s; %d checks; longest "
                "event-loop gap %lld ms\n",
                before, after, int(outcomes.size()), loop.longestGapMs());

    // A check for every poll, each one an error, and polling still on.
    EXPECT_GE(outcomes.size() - checksBefore, 45);
    EXPECT_EQ(outcomes, QStringList(outcomes.size(), Msg::CommError));
    EXPECT_TRUE(stillPolling());
    EXPECT_LT(loop.longestGapMs(), 500);
    EXPECT_LT(after - before, 4 * 1024) << before << " kB before, " << after << " kB after";
    EXPECT_LE(w->vars.RecvHex.size(), 3072);

    // Garbage never became a reading.
    EXPECT_EQ(recordedRows(), 0);
    expectBook(stopAndSave(), 0);
    EXPECT_EQ(messages, QStringList());
}

TEST_F(Faults, AdapterPulledOutDuringARecording)
{
    startRecording({});
    ASSERT_TRUE(waitUntil([&] { return recordedRows() >= 3; }, 5000));

    QElapsedTimer since;
    since.start();
    sim->process().kill(); // the far side of the terminal goes with it
    ASSERT_TRUE(waitUntil([&] { return w->Command1->text() == Caption::PortClosed; }, 3000));
    EXPECT_LT(since.elapsed(), 1000);
    const int rows = recordedRows();

    // The next tick finds the port closed and stops polling; after that the
    // dead line costs nothing.
    ASSERT_TRUE(waitUntil([&] { return !w->Timer2->isActive(); }, 3000));
    EXPECT_EQ(w->Command_OK3->text(), Caption::PollIdle);
    EXPECT_EQ(messages, QStringList{Msg::OpenPortFirst});
    const double cpuBefore = cpuSeconds();
    QElapsedTimer idle;
    idle.start();
    QTest::qWait(1000);
    EXPECT_LT((cpuSeconds() - cpuBefore) / (double(idle.elapsed()) / 1000.0), 0.2);
    EXPECT_EQ(recordedRows(), rows);

    // Closing the window saves every row recorded before the loss.
    EXPECT_EQ(w->Command2->text(), Caption::Recording);
    w->close();
    ASSERT_EQ(w->recorder->savedFiles().size(), 1);
    expectBook(w->recorder->savedFiles().constFirst(), rows);
}

} // namespace
