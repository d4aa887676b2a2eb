// Energy and charge: the sums over reading sequences with known answers, and
// the lifetime totals file through restarts, kills and damage.
#include "logger/core/energy.h"
#include "logger/reading/reading.h"

#include "testing/waituntil.h"
#include "tools/simcore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vector>

namespace
{

// One step of a sequence: a reading of module 1 (power in mW, current in
// thousandths of mA) or something that happens to the logger.
struct Event {
    enum Kind { Reading, Write, Restart, Kill } kind = Reading;
    qint64 ms = 0;
    uint16_t current = 0;
    uint16_t power = 0;
};
Event at(double s, uint16_t power, uint16_t current = 0)
{
    return {Event::Reading, qint64(std::llround(s * 1000)), current, power};
}
const Event write{Event::Write};
const Event restart{Event::Restart};
const Event kill{Event::Kill};

struct SequenceCase {
    const char *name;
    std::vector<Event> events;
    double runJ;      // the last run's
    double lifetimeJ; // in the file once the last run wrote it
    double runC;
    quint64 gaps; // of the last run
};

void PrintTo(const SequenceCase &c, std::ostream *os)
{
    *os << c.name;
}

constexpr int IntervalMs = 1000;

class Sequence : public testing::TestWithParam<SequenceCase>
{
};

TEST_P(Sequence, SumsAsExpected)
{
    const SequenceCase &c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(1798761600000);
    const qint64 limit = energyGapLimitMs(IntervalMs, 0);
    ASSERT_EQ(limit, GapIntervals * IntervalMs);

    auto store = std::make_unique<LifetimeStore>();
    QString notice, error;
    ASSERT_TRUE(store->open(dir.path(), QStringLiteral("k"), &notice, &error))
        << error.toStdString();
    EnergyAccumulator run;
    double everJ = 0; // what every run together added up
    for (const Event &e : c.events) {
        switch (e.kind) {
        case Event::Reading: {
            EnergySums added;
            run.add(start.toMSecsSinceEpoch() + e.ms, {12000, e.current, e.power}, limit, &added);
            store->add(1, added, start.addMSecs(e.ms));
            everJ += added.joules;
            break;
        }
        case Event::Write:
            ASSERT_TRUE(store->write(&error)) << error.toStdString();
            break;
        case Event::Restart:
        case Event::Kill:
            // A stop writes the totals; a kill leaves the file as last written.
            if (e.kind == Event::Restart) {
                ASSERT_TRUE(store->write(&error));
            }
            store = std::make_unique<LifetimeStore>();
            ASSERT_TRUE(store->open(dir.path(), QStringLiteral("k"), &notice, &error));
            EXPECT_TRUE(notice.isEmpty()) << notice.toStdString();
            run = EnergyAccumulator();
            break;
        }
    }
    ASSERT_TRUE(store->write(&error));
    store->close();
    EXPECT_NEAR(run.sums().joules, c.runJ, 1e-9);
    EXPECT_NEAR(run.sums().coulombs, c.runC, 1e-9);
    EXPECT_EQ(run.gaps(), c.gaps);

    LifetimeStore reread;
    ASSERT_TRUE(reread.open(dir.path(), QStringLiteral("k"), &notice, &error));
    const double lifetime = reread.entry(1, start).sums.joules;
    EXPECT_NEAR(lifetime, c.lifetimeJ, 1e-9);
    // Whatever was lost to a kill, nothing is ever counted twice.
    EXPECT_LE(lifetime, everJ + 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Energy, Sequence,
    testing::Values(
        // 1 W and 50 mA for ten seconds.
        SequenceCase{"steady",
                     {at(0, 1000, 50000), at(1, 1000, 50000), at(2, 1000, 50000),
                      at(3, 1000, 50000), at(4, 1000, 50000), at(5, 1000, 50000),
                      at(6, 1000, 50000), at(7, 1000, 50000), at(8, 1000, 50000),
                      at(9, 1000, 50000), at(10, 1000, 50000)},
                     10,
                     10,
                     0.5,
                     0},
        // 0 to 10 W and 0 to 10 mA in ten seconds: the trapezoid is exact.
        SequenceCase{"ramp",
                     {at(0, 0, 0), at(1, 1000, 1000), at(2, 2000, 2000), at(3, 3000, 3000),
                      at(4, 4000, 4000), at(5, 5000, 5000), at(6, 6000, 6000), at(7, 7000, 7000),
                      at(8, 8000, 8000), at(9, 9000, 9000), at(10, 10000, 10000)},
                     50,
                     50,
                     0.05,
                     0},
        // Three intervals are still added, a longer silence is not.
        SequenceCase{"gap",
                     {at(0, 1000), at(1, 1000), at(4, 1000), at(7.001, 1000), at(8, 1000)},
                     4.999,
                     4.999,
                     0,
                     1},
        // The logger stopped between 5 s and 6 s: that interval is not known.
        SequenceCase{"restart",
                     {at(0, 1000), at(1, 1000), at(2, 1000), at(3, 1000), at(4, 1000), at(5, 1000),
                      restart, at(6, 1000), at(7, 1000), at(8, 1000), at(9, 1000), at(10, 1000)},
                     4,
                     9,
                     0,
                     0},
        // Killed after the write at 3 s: what came after it is lost, and the
        // next run goes on from the file.
        SequenceCase{"kill mid-interval",
                     {at(0, 1000), at(1, 1000), at(2, 1000), at(3, 1000), write, at(4, 1000),
                      at(5, 1000), kill, at(6, 1000), at(7, 1000), at(8, 1000)},
                     2,
                     5,
                     0,
                     0},
        // The clock went back an hour: that interval adds nothing, the next ones do.
        SequenceCase{
            "clock stepped back",
            {at(3600, 1000), at(3601, 1000), at(3602, 1000), at(3, 1000), at(4, 1000), at(5, 1000)},
            4,
            4,
            0,
            1}),
    [](const testing::TestParamInfo<SequenceCase> &info) {
        std::string name = info.param.name;
        for (char &ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

TEST(Energy, GapLimitFollowsTheSlowerOfIntervalAndCycle)
{
    EXPECT_EQ(energyGapLimitMs(500, 20), 1500);
    EXPECT_EQ(energyGapLimitMs(500, 800), 2400);
    // One cycle after the other: the cycle it achieves.
    EXPECT_EQ(energyGapLimitMs(0, 40.2), 121);
    // A cycle that waited for a silent module's timeout is no gap of the others.
    EXPECT_EQ(energyGapLimitMs(0, 40.2, 200), 321);
}

// The simulator's drifting module polled every 500 ms for an hour of
// simulated time, against the integral of the same signal taken finely.
TEST(Energy, DriftOverAnHourMatchesAFineIntegral)
{
    const std::array<uint16_t, 3> base{12000, 40000, 480};
    EnergyAccumulator acc;
    for (qint64 ms = 0; ms <= 3600 * 1000; ms += 500)
        acc.add(ms, sim::driftValues(base, double(ms) / 1000), energyGapLimitMs(500, 0));
    double fineJ = 0, fineC = 0;
    constexpr double step = 0.01;
    for (double s = 0; s < 3600; s += step) {
        const auto a = sim::driftValues(base, s), b = sim::driftValues(base, s + step);
        fineJ += (a[2] + b[2]) / 2000.0 * step;
        fineC += (a[1] + b[1]) / 2e6 * step;
    }
    const double dj = std::abs(acc.sums().joules - fineJ) / fineJ;
    const double dc = std::abs(acc.sums().coulombs - fineC) / fineC;
    std::printf("drift over an hour: %.4f Wh against %.4f Wh (%.3f %%), %.6f Ah against %.6f Ah "
                "(%.3f %%)\n",
                acc.sums().wattHours(), fineJ / 3600, dj * 100, acc.sums().ampereHours(),
                fineC / 3600, dc * 100);
    EXPECT_LT(dj, 0.002);
    EXPECT_LT(dc, 0.002);
    EXPECT_EQ(acc.gaps(), 0u);
}

TEST(Lifetime, FileRoundTripsExactly)
{
    const LifetimeTotals totals{
        {1, {{1234.5678901234567, 0.1}, QDateTime::fromMSecsSinceEpoch(1798761600123)}},
        {247, {{0, 3600.25}, QDateTime::fromMSecsSinceEpoch(1798761601000)}}};
    QString why;
    const auto back = parseLifetime(lifetimeJson(totals), &why);
    ASSERT_TRUE(back) << why.toStdString();
    ASSERT_EQ(back->size(), 2u);
    for (const auto &[address, e] : totals) {
        EXPECT_EQ(back->at(address).sums.joules, e.sums.joules);
        EXPECT_EQ(back->at(address).sums.coulombs, e.sums.coulombs);
        EXPECT_EQ(back->at(address).since, e.since);
    }
}

// The totals as they were written through QByteArray::number before the
// digits were put in by hand: the file must not change by a byte.
QByteArray totalsByNumber(const LifetimeTotals &totals)
{
    QByteArray out = "{\"v\":1,\"modules\":{";
    bool first = true;
    for (const auto &[address, e] : totals) {
        if (!first)
            out += ',';
        first = false;
        out += '"' + QByteArray::number(address) +
               "\":{\"energy_J\":" + QByteArray::number(e.sums.joules, 'g', 17) +
               ",\"charge_C\":" + QByteArray::number(e.sums.coulombs, 'g', 17) + ",\"since\":\"" +
               readingTime(e.since).toLatin1() + "\"}";
    }
    return out + "}}\n";
}

TEST(Lifetime, FileBytesAsBefore)
{
    const QDateTime t0 = QDateTime::fromMSecsSinceEpoch(1798761600123);
    const std::vector<double> values{0,       5e-324,
                                     1e-5,    0.1,
                                     1.0 / 3, 1,
                                     65.535,  3600.25,
                                     1e15,    1e16,
                                     1e17,    123456789012345678.0,
                                     1e300,   1.7976931348623157e308,
                                     2.5e-7,  4294967296.5};
    LifetimeTotals totals;
    for (size_t i = 0; i < values.size(); ++i)
        totals[int(i) + 1] = {{values[i], values[values.size() - 1 - i]},
                              t0.addMSecs(qint64(i) * 86'400'123)};
    totals[247] = {{1, 2}, QDateTime(QDate(2024, 1, 1), QTime(0, 0), QTimeZone(-5 * 3600))};
    totals[246] = {{1, 2}, QDateTime(QDate(2024, 7, 1), QTime(23, 59, 59, 999), Qt::UTC)};
    EXPECT_EQ(lifetimeJson(totals), totalsByNumber(totals));
    EXPECT_EQ(lifetimeJson({}), totalsByNumber({}));

    // The store's own file, written twice so that kept texts are used.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    LifetimeStore store;
    QString notice, error;
    ASSERT_TRUE(store.open(dir.path(), QStringLiteral("k"), &notice, &error))
        << error.toStdString();
    LifetimeTotals expected;
    for (int round = 0; round < 2; ++round) {
        for (const auto &[address, e] : totals) {
            store.add(address, e.sums, e.since);
            expected.try_emplace(address, LifetimeEntry{{}, e.since}).first->second.sums += e.sums;
        }
        ASSERT_TRUE(store.write(&error)) << error.toStdString();
        QFile f(dir.filePath(LifetimeStore::fileName(QStringLiteral("k"))));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), totalsByNumber(expected)) << "round " << round;
    }
}

// What may stand where the totals file should: each is set aside with a
// message, and the totals start again from 0 saying why.
struct DamageCase {
    const char *name;
    std::function<void(const QString &path)> make;
    const char *why; // in the message
};

void PrintTo(const DamageCase &c, std::ostream *os)
{
    *os << c.name;
}

class Damage : public testing::TestWithParam<DamageCase>
{
};

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

TEST_P(Damage, SetAsideWithAMessage)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(LifetimeStore::fileName(QStringLiteral("k")));
    GetParam().make(path);
    LifetimeStore store;
    QString notice, error;
    ASSERT_TRUE(store.open(dir.path(), QStringLiteral("k"), &notice, &error))
        << error.toStdString();
    EXPECT_TRUE(notice.contains(QLatin1String(GetParam().why))) << notice.toStdString();
    EXPECT_TRUE(notice.contains(QLatin1String("start again from 0"))) << notice.toStdString();
    EXPECT_FALSE(store.restarted().isEmpty());
    EXPECT_EQ(store.entry(1, QDateTime::currentDateTime()).sums.joules, 0);
    // The old one kept, a new one written in its place.
    const QStringList aside =
        QDir(dir.path())
            .entryList({QStringLiteral("*.damaged-*")}, QDir::AllEntries | QDir::System);
    EXPECT_EQ(aside.size(), 1) << aside.join(u' ').toStdString();
    store.add(1, {7, 1}, QDateTime::currentDateTime());
    ASSERT_TRUE(store.write(&error)) << error.toStdString();
    store.close();
    LifetimeStore again;
    ASSERT_TRUE(again.open(dir.path(), QStringLiteral("k"), &notice, &error));
    EXPECT_TRUE(again.restarted().isEmpty());
    EXPECT_EQ(again.entry(1, QDateTime()).sums.joules, 7);
}

INSTANTIATE_TEST_SUITE_P(
    Lifetime, Damage,
    testing::Values(DamageCase{"garbage", [](const QString &p) { writeFile(p, "\x01\x02garbage"); },
                               "not JSON"},
                    DamageCase{"truncated",
                               [](const QString &p) {
                                   writeFile(p, "{\"v\":1,\"modules\":{\"1\":{\"energy_J\":12");
                               },
                               "not JSON"},
                    DamageCase{
                        "negative",
                        [](const QString &p) {
                            writeFile(p,
                                      "{\"v\":1,\"modules\":{\"1\":{\"energy_J\":-5,\"charge_C\":1,"
                                      "\"since\":\"2027-01-01T00:00:00.000+00:00\"}}}");
                        },
                        "not a valid total"},
                    DamageCase{"other version", [](const QString &p) { writeFile(p, "{\"v\":9}"); },
                               "version 1"},
                    DamageCase{"fifo",
                               [](const QString &p) {
                                   ASSERT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0600), 0);
                               },
                               "not a regular file"},
                    DamageCase{"link",
                               [](const QString &p) {
                                   ASSERT_TRUE(QFile::link(QStringLiteral("/etc/hostname"), p));
                               },
                               "not a regular file"},
                    DamageCase{"folder", [](const QString &p) { ASSERT_TRUE(QDir().mkdir(p)); },
                               "not a regular file"}),
    [](const testing::TestParamInfo<DamageCase> &info) {
        std::string name = info.param.name;
        for (char &ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

// The writer thread: the totals reach the file without the caller writing,
// and a last write on the caller's thread is the newest, never overtaken.
TEST(Lifetime, WriterThreadWritesTheLatest)
{
    QTemporaryDir dir;
    LifetimeStore store;
    QString notice, error;
    ASSERT_TRUE(store.open(dir.path(), QStringLiteral("k"), &notice, &error));
    const QString path = dir.filePath(LifetimeStore::fileName(QStringLiteral("k")));
    const auto inFile = [&] {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return -1.0;
        QString why;
        const auto t = parseLifetime(f.readAll(), &why);
        return t && t->count(3) ? t->at(3).sums.joules : -1.0;
    };
    const QDateTime now = QDateTime::currentDateTime();
    for (int i = 1; i <= 50; ++i) {
        store.add(3, {1, 0}, now);
        store.writeLater();
    }
    EXPECT_TRUE(waitUntil([&] { return inFile() == 50; }, 5000)) << inFile();
    EXPECT_TRUE(store.writeProblem().isEmpty()) << store.writeProblem().toStdString();
    store.add(3, {1, 0}, now);
    store.writeLater();
    store.add(3, {1, 0}, now);
    ASSERT_TRUE(store.write(&error)) << error.toStdString();
    EXPECT_EQ(inFile(), 52);
}

TEST(Lifetime, OneLoggerAFile)
{
    QTemporaryDir dir;
    LifetimeStore first, second;
    QString notice, error;
    ASSERT_TRUE(first.open(dir.path(), QStringLiteral("k"), &notice, &error));
    EXPECT_FALSE(second.open(dir.path(), QStringLiteral("k"), &notice, &error));
    EXPECT_TRUE(error.contains(QLatin1String("another logger"))) << error.toStdString();
    // Another bus in the same folder has a file of its own.
    LifetimeStore other;
    EXPECT_TRUE(other.open(dir.path(), QStringLiteral("j"), &notice, &error));
}

} // namespace
