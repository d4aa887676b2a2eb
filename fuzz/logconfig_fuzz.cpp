// The logger's configuration file over any bytes: never a crash, a refusal
// is one line naming a line of the file, and whatever is accepted is a bus
// the logger can poll, read from text without control characters.

#include "fuzz/fuzzcheck.h"
#include "logger/core/logoptions.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const ParsedLogOptions p = parseLogConfigText(bytes, QStringLiteral("fuzz.conf"));
    // A configuration never asks for the help (a service would stop as if
    // it had run).
    FUZZ_CHECK(!p.help);
    if (!p.error.isEmpty()) {
        FUZZ_CHECK(!p.error.contains(u'\n'));
        static const QRegularExpression at(QStringLiteral("^fuzz\\.conf:(\\d+): "));
        if (const auto m = at.match(p.error); m.hasMatch()) {
            const qsizetype line = m.captured(1).toLongLong();
            FUZZ_CHECK(line >= 1 && line <= bytes.count('\n') + 1);
        }
        return 0;
    }
    // Accepted: no NUL or other control character was in the text.
    FUZZ_CHECK(std::none_of(bytes.begin(), bytes.end(), [](char c) {
        const auto u = uchar(c);
        return (u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7F;
    }));
    const LogOptions &o = p.options;
    FUZZ_CHECK(!o.port.isEmpty());
    FUZZ_CHECK(!o.addresses.isEmpty());
    QSet<int> seen;
    for (int a : o.addresses) {
        FUZZ_CHECK(a >= 1 && a <= MaxBusAddress);
        FUZZ_CHECK(!seen.contains(a));
        seen.insert(a);
    }
    // The list text reads back as the same list.
    QString again;
    const auto list = parseAddressList(addressListText(o.addresses), MaxBusAddress, &again);
    FUZZ_CHECK(list && *list == o.addresses);
    // 0: one cycle after the other.
    FUZZ_CHECK(o.intervalMs == 0 || (o.intervalMs >= 50 && o.intervalMs <= 3600 * 1000));
    FUZZ_CHECK(o.timeoutMs >= 10 && o.timeoutMs <= 10000);
    return 0;
}
