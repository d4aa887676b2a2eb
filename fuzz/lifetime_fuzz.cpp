// The lifetime totals file over any bytes: never a crash; what is refused
// says why; what is taken holds only totals that make sense, and comes back
// the same when written and read again.

#include "fuzz/fuzzcheck.h"
#include "logger/core/energy.h"

#include <QByteArray>
#include <QString>
#include <cmath>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    QString why;
    const auto totals = parseLifetime(bytes, &why);
    if (!totals) {
        FUZZ_CHECK(!why.isEmpty());
        return 0;
    }
    for (const auto &[address, e] : *totals) {
        FUZZ_CHECK(address >= 1 && address <= 247);
        FUZZ_CHECK(std::isfinite(e.sums.joules) && e.sums.joules >= 0);
        FUZZ_CHECK(std::isfinite(e.sums.coulombs) && e.sums.coulombs >= 0);
        FUZZ_CHECK(e.since.isValid());
    }
    QString again;
    const auto back = parseLifetime(lifetimeJson(*totals), &again);
    FUZZ_CHECK_TEXT(back.has_value(), again);
    FUZZ_CHECK(back->size() == totals->size());
    for (const auto &[address, e] : *totals) {
        const LifetimeEntry &b = back->at(address);
        FUZZ_CHECK(b.sums.joules == e.sums.joules && b.sums.coulombs == e.sums.coulombs);
        FUZZ_CHECK(b.since.toMSecsSinceEpoch() == e.since.toMSecsSinceEpoch());
    }
    return 0;
}
