// The logger's configuration file and command line over any bytes: never a
// crash, and whatever is accepted is a bus the logger can poll.

#include "fuzz/fuzzcheck.h"
#include "logger/logoptions.h"

#include <QByteArray>
#include <QSet>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    QString why;
    const auto args = configArguments(bytes, &why);
    FUZZ_CHECK(args.has_value() || !why.isEmpty());
    if (!args)
        return 0;
    const ParsedLogOptions p = parseLogOptions(*args);
    if (!p.error.isEmpty() || p.help)
        return 0;
    const LogOptions &o = p.options;
    FUZZ_CHECK(!o.port.isEmpty());
    FUZZ_CHECK(!o.addresses.isEmpty());
    QSet<int> seen;
    for (int a : o.addresses) {
        FUZZ_CHECK(a >= 1 && a <= 247);
        FUZZ_CHECK(!seen.contains(a));
        seen.insert(a);
    }
    // The list text reads back as the same list.
    QString again;
    const auto list = parseAddressList(addressListText(o.addresses), &again);
    FUZZ_CHECK(list && *list == o.addresses);
    // 0: one cycle after the other.
    FUZZ_CHECK(o.intervalMs == 0 || (o.intervalMs >= 50 && o.intervalMs <= 3600 * 1000));
    FUZZ_CHECK(o.timeoutMs >= 10 && o.timeoutMs <= 10000);
    return 0;
}
