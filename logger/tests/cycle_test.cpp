// The bus cycle in the test's own process, on a bus played by the real
// quorvel-sim: the health it keeps and the signals it gives, as the
// publishers and a service watchdog see them.
#include "logger/buspoller.h"
#include "testing/simrunner.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <set>

using simtest::SimProcess;

namespace
{
LogOptions optionsFor(const QString &port)
{
    LogOptions o;
    o.port = port;
    o.addresses = {1, 2, 3};
    o.intervalMs = 100;
    o.timeoutMs = 50;
    return o;
}
} // namespace

// Two modules answer, one is silent, then the port goes away: the health
// has each module's counts and last reading, the silent one backed off and
// not answering, and with the port every module not answering, each said
// once by moduleAnswering().
TEST(BusCycle, HealthFollowsTheBus)
{
    auto sim = std::make_unique<SimProcess>();
    ASSERT_TRUE(sim->start({"--address", "1-3", "--silent", "3", "--values", "2:5000,100,500"}));
    const QString device = sim->slavePath();
    BusPoller poller(optionsFor(device));
    BusHealth seen;
    int changes = 0;
    QObject::connect(&poller, &BusPoller::healthChanged, [&](const BusHealth &h) {
        seen = h;
        ++changes;
    });
    int readings = 0;
    QObject::connect(&poller, &BusPoller::replied, [&] { ++readings; });
    std::vector<std::pair<int, bool>> answering;
    QObject::connect(&poller, &BusPoller::moduleAnswering,
                     [&](int address, bool a) { answering.emplace_back(address, a); });
    QSignalSpy portOpen(&poller, &BusPoller::portOpenChanged);
    QSignalSpy cycles(&poller, &BusPoller::cycleFinished);

    QString why;
    ASSERT_TRUE(poller.open(&why)) << why.toStdString();
    poller.start();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const ModuleHealth *silent = seen.module(3);
            return silent && silent->backedOff && seen.module(2)->good >= 3;
        },
        10000));
    // Every change is told: the copy the receivers have is the cycle's own.
    EXPECT_EQ(seen.module(1)->good, poller.health().module(1)->good);
    EXPECT_GE(changes, readings);
    EXPECT_GE(cycles.count(), 3);
    EXPECT_TRUE(seen.portOpen);
    EXPECT_EQ(seen.device, device);
    EXPECT_TRUE(seen.portReason.isEmpty());
    EXPECT_FALSE(seen.version.isEmpty());
    EXPECT_EQ(seen.intervalMs, 100);
    EXPECT_GT(seen.cycleMs, 0);
    const struct {
        int address;
        std::array<uint16_t, 3> last;
    } live[] = {{1, {12345, 123, 1234}}, {2, {5000, 100, 500}}};
    for (const auto &m : live) {
        const ModuleHealth *h = seen.module(m.address);
        EXPECT_TRUE(h->answering) << m.address;
        EXPECT_FALSE(h->backedOff) << m.address;
        EXPECT_EQ(h->missed + h->bad, 0u) << m.address;
        ASSERT_TRUE(h->last) << m.address;
        EXPECT_EQ(*h->last, m.last) << m.address;
        EXPECT_LE(std::abs(h->lastTime.secsTo(QDateTime::currentDateTime())), 5) << m.address;
    }
    const ModuleHealth *silent = seen.module(3);
    EXPECT_FALSE(silent->answering);
    EXPECT_EQ(silent->good, 0u);
    EXPECT_GE(silent->missed, 3u);
    EXPECT_FALSE(silent->last);
    EXPECT_EQ(answering, (std::vector<std::pair<int, bool>>{{3, false}}));

    ASSERT_TRUE(sim->stop());
    sim.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !seen.portOpen; }, 5000));
    EXPECT_FALSE(seen.portReason.isEmpty());
    for (const ModuleHealth &h : seen.modules)
        EXPECT_FALSE(h.answering) << h.address;
    // The two that answered are lost with the port, each once; the silent
    // one was lost already.
    const std::set<std::pair<int, bool>> told(answering.begin(), answering.end());
    EXPECT_EQ(answering.size(), 3u);
    EXPECT_EQ(told, (std::set<std::pair<int, bool>>{{1, false}, {2, false}, {3, false}}));
    ASSERT_EQ(portOpen.count(), 1);
    EXPECT_EQ(portOpen[0][0].toBool(), false);

    QSignalSpy stopped(&poller, &BusPoller::stopped);
    poller.stop();
    EXPECT_EQ(stopped.count(), 1);
}
