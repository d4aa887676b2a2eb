// A request head from the network over any bytes: never a crash, never a
// head larger than the bound, and a path that is whole UTF-8 with no NUL.

#include "fuzz/fuzzcheck.h"
#include "logger/http/httprequest.h"

#include <QByteArray>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const HeadParse p = parseRequestHead(bytes);
    switch (p.outcome) {
    case HeadParse::Incomplete:
        FUZZ_CHECK(bytes.size() <= MaxRequestHead);
        break;
    case HeadParse::TooLarge:
        break;
    case HeadParse::Bad:
        FUZZ_CHECK(!p.why.isEmpty());
        break;
    case HeadParse::Complete:
        FUZZ_CHECK(p.used > 0 && p.used <= bytes.size() && p.used <= MaxRequestHead);
        FUZZ_CHECK(p.head.target.startsWith('/'));
        FUZZ_CHECK(!p.head.path.contains(QChar(0)));
        FUZZ_CHECK(p.head.path.startsWith(u'/'));
        for (const auto &h : p.head.headers)
            FUZZ_CHECK(!h.first.isEmpty() && h.first == h.first.toLower());
        // Whoever sends no token is never let in where one is asked for.
        if (p.head.header("authorization").isNull() && p.head.header("cookie").isNull())
            FUZZ_CHECK(checkAccess(p.head, "a-token-of-16-chars") == Access::Refused);
        break;
    }
    return 0;
}
