#pragma once

#include "recording/core/workerthread.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QString>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

// Energy and charge of a module, added up from its readings, and the
// lifetime totals kept in the output folder across runs.

// Joules and coulombs: base units, so nothing is lost to a unit's rounding
// until the figure is shown.
struct EnergySums {
    double joules = 0;
    double coulombs = 0;
    double wattHours() const { return joules / 3600.0; }
    double ampereHours() const { return coulombs / 3600.0; }
    EnergySums &operator+=(const EnergySums &o)
    {
        joules += o.joules;
        coulombs += o.coulombs;
        return *this;
    }
};

// An interval between good readings longer than this many expected
// intervals is a gap: the module, the port or the logger was away, and what
// happened meanwhile is not known.
inline constexpr int GapIntervals = 3;

// The longest interval still added up: GapIntervals times the interval the
// logger keeps (--interval), or the cycle it achieves where that is longer
// or where it polls one cycle after the other; and one reply timeout more,
// which a single cycle may take longer when another module stays silent.
qint64 energyGapLimitMs(int intervalMs, double meanCycleMs, int timeoutMs = 0);

// One module's readings of this run, summed with the trapezoid over each
// interval between consecutive good readings.
class EnergyAccumulator
{
public:
    enum class Step {
        First,     // the first reading: nothing to add yet
        Added,     // the interval from the reading before was added
        Gap,       // longer than the limit: nothing added
        Backwards, // the clock went back: nothing added
    };
    // A reading at `ms` (since the epoch) with the registers in thousandths
    // of V, mA and W; the interval from the one before is added when it is
    // no longer than gapLimitMs. What was added goes to *added.
    Step add(qint64 ms, const std::array<uint16_t, 3> &raw, qint64 gapLimitMs,
             EnergySums *added = nullptr);
    const EnergySums &sums() const { return m_sums; }
    // Intervals not added: gaps and steps of the clock back.
    quint64 gaps() const { return m_gaps; }

private:
    std::optional<qint64> m_lastMs;
    std::array<uint16_t, 3> m_last{};
    EnergySums m_sums;
    quint64 m_gaps = 0;
};

// A module's figures as every interface shows them.
struct ModuleEnergy {
    EnergySums run;      // this run's, from 0 at start
    EnergySums lifetime; // kept across runs, only grows
    quint64 gaps = 0;    // intervals of this run not added
    QDateTime since;     // when the lifetime total started
    // Why the lifetime total started again from 0 in this run; empty when
    // it goes on from the file (or started with this module's first run).
    QString restarted;
};

// The lifetime totals file: one entry a module.
struct LifetimeEntry {
    EnergySums sums;
    QDateTime since;
};
using LifetimeTotals = std::map<int, LifetimeEntry>;

// {"v":1,"modules":{"1":{"energy_J":...,"charge_C":...,"since":"..."}}}
QByteArray lifetimeJson(const LifetimeTotals &totals);
// Refuses anything lifetimeJson() could not have written: why says what.
std::optional<LifetimeTotals> parseLifetime(const QByteArray &bytes, QString *why);

// The lifetime totals of one bus in a folder: read at start, replaced as a
// whole (written beside, synced, renamed over) so that a kill or a power cut
// leaves either the old file or the new one, and a total is never counted
// twice. A damaged file is kept aside under a name of its own.
class LifetimeStore
{
public:
    LifetimeStore() = default;
    ~LifetimeStore();
    LifetimeStore(const LifetimeStore &) = delete;
    LifetimeStore &operator=(const LifetimeStore &) = delete;

    // quorvel-totals-<key>.json: one file a bus, so loggers sharing a folder
    // keep apart.
    static QString fileName(const QString &key);

    // Locks and reads the file. A missing file starts the totals at 0; a
    // damaged one (or anything but a regular file in its place) is set
    // aside, *notice says so, and restarted() gives the reason. False with
    // *error when the totals cannot be kept at all (another logger holds
    // them, the folder refuses).
    bool open(const QString &folder, const QString &key, QString *notice, QString *error);
    bool isOpen() const { return m_lock != nullptr; }
    QString path() const { return m_path; }
    QString restarted() const { return m_restarted; }

    // The entry of a module, created (from 0, since `now`) if the file had none.
    LifetimeEntry &entry(int address, const QDateTime &now);
    void add(int address, const EnergySums &sums, const QDateTime &now);
    bool dirty() const { return m_dirty; }
    // Hands the totals, if they changed or the last write failed, to a
    // thread of the store's own that writes them: the disk's syncs never
    // hold up the caller.
    void writeLater();
    // Why the writer's last write failed; empty while they succeed.
    QString writeProblem() const;
    // Writes the totals now, on this thread, if they changed (after the
    // writer is done); false with *error when that failed (they stay in
    // memory and the next write tries again).
    bool write(QString *error);
    void close();

private:
    QByteArray json() const;
    bool writeBytes(const QByteArray &bytes, QString *error) const;
    void writeLatest();
    void stopWriter();

    QString m_folder;
    QString m_path;
    QString m_restarted;
    LifetimeTotals m_totals;
    mutable std::map<int, std::pair<QDateTime, QByteArray>> m_sinceTexts;
    std::unique_ptr<QFile> m_lock; // open, and locked, while the totals are ours
    bool m_dirty = false;
    // The writer: the latest totals not yet written, and how the last went.
    // A write asked for while one waits takes its place.
    mutable std::mutex m_mutex;
    std::optional<QByteArray> m_pending;
    QString m_problem;
    std::unique_ptr<ThreadOwner> m_writer;
};
