// What the server decides about a request from the network, over any
// bytes: never a crash; a refusal always says why; nobody without the token
// gets past where one is asked for; a workbook asked for is always a plain
// name in the folder; a wrong Host is never served.
//
// The input: a method line, a target line, then header lines "name: value".

#include "fuzz/fuzzcheck.h"
#include "logger/http/core/httprequest.h"

#include <QByteArray>
#include <QList>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QList<QByteArray> lines = bytes.split('\n');
    Request r;
    r.method = lines.value(0);
    r.target = lines.value(1);
    for (qsizetype i = 2; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon < 0)
            continue;
        r.headers.append({lines[i].left(colon).toLower(), lines[i].mid(colon + 1).trimmed()});
    }

    ServerRules rules;
    rules.token = "a-token-of-16-chars";
    rules.host.port = 8080;
    rules.host.loopback = (size % 2) == 0;
    if (size % 3 == 0)
        rules.host.names = {"bench.lab"};
    const Decision d = decide(r, rules);
    if (d.route == Decision::Refuse)
        FUZZ_CHECK(!d.message.isEmpty() && d.status >= 400);
    else
        FUZZ_CHECK(d.status == 200 || d.status == 303);
    if (d.route != Decision::Refuse) {
        QString why;
        const auto t = parseTarget(r.target, &why);
        FUZZ_CHECK(t.has_value());
        FUZZ_CHECK(!t->path.contains(QChar(0)) && t->path.startsWith(u'/'));
        FUZZ_CHECK(checkHost(r, *t, rules.host) == HostCheck::Ok);
        FUZZ_CHECK(r.headerCount("host") == 1);
    }
    // Whoever sends no token is never let in where one is asked for.
    if (r.header("authorization").isNull() && r.header("cookie").isNull())
        FUZZ_CHECK(d.route == Decision::Refuse || d.route == Decision::TokenLogin);
    if (d.route == Decision::TokenLogin) {
        QString why;
        FUZZ_CHECK(queryValue(parseTarget(r.target, &why)->query, "token") == rules.token);
    }
    if (d.route == Decision::Workbook)
        FUZZ_CHECK(workbookName(d.name) && !d.name.contains(u'/'));
    return 0;
}
