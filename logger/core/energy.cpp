/*
 * Turns successive readings into energy and charge, and keeps each module's lifetime totals in a
 * JSON file that is replaced whole at every write. EnergyAccumulator works out the sums between
 * two readings; LifetimeStore adds such sums to its totals and marks them dirty. A store must be
 * opened first, which takes a lock file and loads the old totals. After that write() saves on the
 * caller's thread, while writeLater() hands finished bytes to a writer thread. The two threads
 * share only m_pending and m_problem, both under m_mutex while the writer runs.
 */
#include "logger/core/energy.h"

#include "logger/reading/reading.h"
#include "recording/core/diskfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

// The longest spacing between readings that still counts as continuous. The larger of interval and
// mean cycle is what to expect: 1000 ms asked with cycles of 1200 ms gives 1200. The floor of 1 ms
// covers an interval of 0 before any cycle was measured, and a negative timeout counts as 0.
qint64 energyGapLimitMs(int intervalMs, double meanCycleMs, int timeoutMs)
{
    const double expected = std::max({double(intervalMs), meanCycleMs, 1.0});
    return qint64(std::ceil(expected * GapIntervals)) + std::max(timeoutMs, 0);
}

// Joins each reading to the one before by the mean of the two values times the time between them.
// Only Step::Added changes the sums; a gap or a clock set back is counted and adds nothing.
// `added` may be null, and otherwise holds zeros unless a step was added.
EnergyAccumulator::Step EnergyAccumulator::add(qint64 ms, const std::array<uint16_t, 3> &raw,
                                               qint64 gapLimitMs, EnergySums *added)
{
    if (added)
        *added = {};
    // The new reading is stored before any test, so after a gap or a step back the next interval
    // starts from this reading and not from the stale one.
    const std::optional<qint64> last = std::exchange(m_lastMs, ms);
    const std::array<uint16_t, 3> before = std::exchange(m_last, raw);
    if (!last)
        return Step::First;
    const qint64 dt = ms - *last;
    if (dt < 0) {
        ++m_gaps;
        return Step::Backwards;
    }
    // A spacing of exactly the limit still counts.
    if (dt > gapLimitMs) {
        ++m_gaps;
        return Step::Gap;
    }
    // Thousandths of W and of mA: (a + b) / 2 over dt ms.
    const double s = double(dt) / 1000.0;
    // The 2000 is 2 for the mean times 1000 for thousandths of a watt; current needs another 1000
    // to get from mA to A. Power registers 1000 and 2000 over 500 ms give 1.5 W * 0.5 s = 0.75 J;
    // current registers 20000 and 40000 give 0.03 A * 0.5 s = 0.015 C.
    const EnergySums step{(double(before[2]) + double(raw[2])) / 2000.0 * s,
                          (double(before[1]) + double(raw[1])) / 2e6 * s};
    m_sums += step;
    if (added)
        *added = step;
    return Step::Added;
}

namespace
{
// Seventeen significant digits: the double comes back exactly. The same
// bytes as QByteArray::number(v, 'g', 17), without a detour through a
// locale's formatter.
void appendDouble(QByteArray &out, double v)
{
    // The longest text has a sign, 17 digits, a point and an exponent such as e-308, 24 characters
    // in all, so the conversion cannot run out of room.
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::general, 17);
    out.append(text, r.ptr - text);
}

// The one place that lays out the file, so both callers give the same format. Text from
// `sinceText` goes in unescaped and must hold no quotes or backslashes.
template <typename SinceText>
QByteArray totalsJson(const LifetimeTotals &totals, SinceText &&sinceText)
{
    QByteArray out;
    // Only an estimate to avoid regrowing the buffer; a longer result still fits.
    out.reserve(20 + qsizetype(totals.size()) * 112);
    out += "{\"v\":1,\"modules\":{";
    bool first = true;
    for (const auto &[address, e] : totals) {
        if (!first)
            out += ',';
        first = false;
        out += '"';
        out += QByteArray::number(address);
        out += "\":{\"energy_J\":";
        appendDouble(out, e.sums.joules);
        out += ",\"charge_C\":";
        appendDouble(out, e.sums.coulombs);
        out += ",\"since\":\"";
        out += sinceText(address, e.since);
        out += "\"}";
    }
    out += "}}\n";
    return out;
}
} // namespace

QByteArray lifetimeJson(const LifetimeTotals &totals)
{
    return totalsJson(totals,
                      [](int, const QDateTime &since) { return readingTime(since).toLatin1(); });
}

QByteArray LifetimeStore::json() const
{
    // Written once a second while "since" hardly ever changes: its text,
    // which asks the time zone, is kept while the time stays the same.
    return totalsJson(m_totals, [this](int address, const QDateTime &since) -> const QByteArray & {
        // A reference into the cache, so the returned text is not copied.
        auto &[at, text] = m_sinceTexts[address];
        // Two QDateTime values are equal when they are the same instant, even if one is UTC and
        // the other local; their texts differ, hence the check of timeSpec.
        if (text.isEmpty() || at != since || at.timeSpec() != since.timeSpec()) {
            at = since;
            text = readingTime(since).toLatin1();
        }
        return text;
    });
}

// All or nothing: one bad entry rejects the whole file. `why` must not be null and is written only
// on failure.
std::optional<LifetimeTotals> parseLifetime(const QByteArray &bytes, QString *why)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (doc.isNull()) {
        *why = QStringLiteral("not JSON: %1 at byte %2").arg(error.errorString()).arg(error.offset);
        return std::nullopt;
    }
    const QJsonObject root = doc.object();
    // A missing "v" reads as 0 and so fails here as well.
    if (root.value(QLatin1String("v")).toInt() != 1 ||
        !root.value(QLatin1String("modules")).isObject()) {
        *why = QStringLiteral("not a totals file of version 1");
        return std::nullopt;
    }
    LifetimeTotals out;
    const QJsonObject modules = root.value(QLatin1String("modules")).toObject();
    for (auto it = modules.begin(); it != modules.end(); ++it) {
        bool ok = false;
        const int address = it.key().toInt(&ok);
        const QJsonObject m = it.value().toObject();
        // The default of -1 makes a missing or non-numeric value fail the test for negatives
        // below, rather than pass as a total of 0.
        const double j = m.value(QLatin1String("energy_J")).toDouble(-1);
        const double c = m.value(QLatin1String("charge_C")).toDouble(-1);
        const QDateTime since =
            QDateTime::fromString(m.value(QLatin1String("since")).toString(), Qt::ISODateWithMs);
        // 1 to 247 are the addresses a single Modbus device can have.
        if (!ok || address < 1 || address > 247 || !std::isfinite(j) || !std::isfinite(c) ||
            j < 0 || c < 0 || !since.isValid()) {
            *why = QStringLiteral("module entry \"%1\" is not a valid total").arg(it.key());
            return std::nullopt;
        }
        out[address] = {{j, c}, since};
    }
    return out;
}

LifetimeStore::~LifetimeStore()
{
    close();
}

QString LifetimeStore::fileName(const QString &key)
{
    return QStringLiteral("quorvel-totals-%1.json").arg(key);
}

// Takes the lock before it reads, so no other logger holding to the same lock changes the totals
// in between. Returns true for no file yet, for a file that was read, and for a damaged one set
// aside, the last with `notice` filled. On false `error` is filled and no lock is held.
bool LifetimeStore::open(const QString &folder, const QString &key, QString *notice, QString *error)
{
    close();
    m_folder = folder;
    m_path = QDir(folder).filePath(fileName(key));
    m_restarted.clear();
    m_totals.clear();
    const QString shown = QDir::toNativeSeparators(m_path);
    // The totals file is replaced on every write, so the lock is on a file
    // of its own that stays.
    const QString lockPath = QDir(folder).filePath(QLatin1Char('.') + fileName(key) + ".lock");
    const QFileInfo lockInfo(lockPath);
    // exists() follows links and says no for one that points nowhere, so links are asked about
    // separately.
    if ((lockInfo.exists() || lockInfo.isSymLink()) && !isRegularFile(lockPath)) {
        *error = QStringLiteral("cannot keep the lifetime totals in %1: %2 is not a regular file")
                     .arg(shown, QDir::toNativeSeparators(lockPath));
        return false;
    }
    m_lock = std::make_unique<QFile>(lockPath);
    // ReadWrite creates the lock file when there is none.
    if (!m_lock->open(QIODevice::ReadWrite)) {
        *error = QStringLiteral("cannot keep the lifetime totals in %1: %2")
                     .arg(shown, m_lock->errorString());
        close();
        return false;
    }
    if (lockFile(m_lock->handle(), false) != LockResult::Locked) {
        *error = QStringLiteral("another logger keeps the lifetime totals in %1").arg(shown);
        close();
        return false;
    }
    const QFileInfo info(m_path);
    // No totals yet is a normal start; entries appear as modules are added.
    if (!info.exists() && !info.isSymLink())
        return true;
    QString why;
    if (!isRegularFile(m_path)) {
        why = QStringLiteral("not a regular file");
    } else {
        QFile f(m_path);
        if (!f.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read the lifetime totals %1: %2")
                         .arg(shown, f.errorString());
            close();
            return false;
        }
        // A few dozen bytes a module; anything far larger is not ours.
        const QByteArray bytes = f.read(1 << 20);
        if (const auto totals = parseLifetime(bytes, &why))
            m_totals = *totals;
        else if (why.isEmpty())
            why = QStringLiteral("unreadable");
        // An empty `why` is the mark of success from here on; that is why a failure without a
        // reason was given one above.
        if (why.isEmpty())
            return true;
    }
    // Kept for whoever wants to look, under a name never taken before.
    QString aside;
    // Goes round again only when the name was already taken; a rename that fails otherwise ends
    // the attempt at once. The random part is four hex digits with leading zeros, so 42 gives
    // "002a".
    for (int i = 0; i < 16; ++i) {
        const QString candidate =
            m_path +
            QStringLiteral(".damaged-%1-%2")
                .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")))
                .arg(QRandomGenerator::global()->bounded(0x10000), 4, 16, QLatin1Char('0'));
        QString renameError;
        const RenameResult r = renameNoReplace(m_path, candidate, &renameError);
        if (r == RenameResult::Renamed) {
            aside = candidate;
            break;
        }
        if (r == RenameResult::Failed) {
            *error = QStringLiteral("the lifetime totals %1 are damaged (%2) and cannot be set "
                                    "aside: %3")
                         .arg(shown, why, renameError);
            close();
            return false;
        }
    }
    if (aside.isEmpty()) {
        *error = QStringLiteral("the lifetime totals %1 are damaged (%2) and cannot be set aside")
                     .arg(shown, why);
        close();
        return false;
    }
    syncFolder(folder);
    m_totals.clear();
    m_restarted = QStringLiteral("the totals file was damaged");
    *notice = QStringLiteral("totals: %1 is damaged (%2); kept aside as %3; the lifetime totals "
                             "start again from 0")
                  .arg(shown, why, QFileInfo(aside).fileName());
    // The damaged file has left its name, so the next write must make a new one even if no energy
    // has been added.
    m_dirty = true;
    return true;
}

// `now` becomes the "since" of a new module only; a known one keeps its own.
LifetimeEntry &LifetimeStore::entry(int address, const QDateTime &now)
{
    auto it = m_totals.find(address);
    if (it == m_totals.end()) {
        it = m_totals.emplace(address, LifetimeEntry{{}, now}).first;
        m_dirty = true;
    }
    return it->second;
}

// A module seen for the first time makes the totals dirty even with sums of zero, because its
// entry is new.
void LifetimeStore::add(int address, const EnergySums &sums, const QDateTime &now)
{
    entry(address, now).sums += sums;
    if (sums.joules != 0 || sums.coulombs != 0)
        m_dirty = true;
}

// Runs on either thread. It reads only m_folder and m_path, which open() changes after close() has
// stopped the writer.
bool LifetimeStore::writeBytes(const QByteArray &bytes, QString *error) const
{
    const QString temp = QDir(m_folder).filePath(QLatin1Char('.') + QFileInfo(m_path).fileName() +
                                                 QStringLiteral(".new"));
    // Whatever a link there points at is never written through it.
    if (QFileInfo(temp).isSymLink() || (QFileInfo::exists(temp) && !isRegularFile(temp)))
        QFile::remove(temp);
    QFile f(temp);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = f.errorString();
        return false;
    }
    // On the disk before it gets the name: a power cut leaves the old file
    // or this one whole.
    bool ok = f.write(bytes) == bytes.size() && f.flush();
    if (!ok)
        *error = f.errorString();
    if (ok && !syncData(f.handle())) {
        *error = lastSystemError();
        ok = false;
    }
    f.close();
    // The old totals file is untouched until the rename, so a failure before it costs only the
    // temporary file.
    if (!ok || !renameReplacing(temp, m_path, error)) {
        QFile::remove(temp);
        return false;
    }
    syncFolder(m_folder);
    return true;
}

bool LifetimeStore::write(QString *error)
{
    // Nothing older may land after this write.
    stopWriter();
    // Tested after the writer has stopped, because a failed background write sets m_dirty again.
    if (!m_dirty || !isOpen())
        return true;
    if (!writeBytes(json(), error))
        return false;
    m_dirty = false;
    return true;
}

// The JSON is built here on the caller's thread, so the writer never touches m_totals.
void LifetimeStore::writeLater()
{
    if (!isOpen())
        return;
    std::unique_lock lock(m_mutex);
    // A write that failed is tried again with what is there now.
    if (!m_dirty && m_problem.isEmpty())
        return;
    // Bytes still pending mean a posted job has not fetched them yet. They are replaced by the
    // newer ones and that job writes these, so a slow disk does not pile up jobs.
    const bool queued = m_pending.has_value();
    m_pending = json();
    // Cleared at the handover, not when the bytes are on the disk; m_problem tells of a failure
    // later.
    m_dirty = false;
    lock.unlock();
    if (!m_writer)
        m_writer = std::make_unique<ThreadOwner>(QStringLiteral("totals"));
    if (!queued)
        m_writer->post([this] { writeLatest(); });
}

// Empty after a background write that succeeded, or before any has ended.
QString LifetimeStore::writeProblem() const
{
    const std::lock_guard lock(m_mutex);
    return m_problem;
}

// On the writer's thread: the latest totals handed over, if any.
void LifetimeStore::writeLatest()
{
    std::unique_lock lock(m_mutex);
    if (!m_pending)
        return;
    const QByteArray bytes = *std::exchange(m_pending, std::nullopt);
    // The disk is written without the mutex, so writeLater() and writeProblem() do not wait for
    // it.
    lock.unlock();
    QString error;
    const bool ok = writeBytes(bytes, &error);
    lock.lock();
    // An empty text means success, so a failure without a message still gets one.
    m_problem = ok ? QString() : (error.isEmpty() ? QStringLiteral("unknown error") : error);
}

void LifetimeStore::stopWriter()
{
    if (!m_writer)
        return;
    // What was handed over is written first.
    m_writer.reset();
    // No lock is needed, as the writer's thread has ended. The failed bytes were marked as saved
    // at the handover, so the totals are made dirty again for the next write().
    if (!m_problem.isEmpty())
        m_dirty = true;
}

// The writer ends before the lock goes, so no other logger can take the file during a last write.
// Totals changed since the last write() or writeLater() are not saved here; call write() first.
void LifetimeStore::close()
{
    stopWriter();
    m_lock.reset();
}
