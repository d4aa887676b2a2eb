// The plain rules of the logger's HTTP side: its options and token, targets,
// the Host rule, who may ask, where a request goes, the metrics text, the page's state;
// and the one reading serializer that JSONL, the broker and the event
// stream share.
#include "logger/core/logformat.h"
#include "logger/core/logoptions.h"
#include "logger/http/config/httpconfig.h"
#include "logger/http/core/httprequest.h"
#include "logger/http/core/metrics.h"
#include "logger/http/core/pagestate.h"
#include "logger/mqtt/core/mqttpayload.h"
#include "logger/reading/reading.h"
#include "testing/scratch.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>
#include <sys/stat.h>

TEST(HttpOptions, ListenAddresses)
{
    struct Case {
        const char *text;
        bool ok;
        const char *host;
        int port;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080, true},
        {"127.1.2.3:80", true, "127.1.2.3", 80, true},
        {"localhost:9", true, "127.0.0.1", 9, true},
        {"[::1]:8080", true, "::1", 8080, true},
        {"0.0.0.0:8080", true, "0.0.0.0", 8080, false},
        {"192.168.1.20:0", true, "192.168.1.20", 0, false},
        {"[::]:8080", true, "::", 8080, false},
        {"[::ffff:127.0.0.1]:8080", true, "::ffff:127.0.0.1", 8080, false},
        {"8080", false, "", 0, false},
        {"127.0.0.1", false, "", 0, false},
        {"127.0.0.1:65536", false, "", 0, false},
        {"127.0.0.1:-1", false, "", 0, false},
        {"127.0.0.1:80a", false, "", 0, false},
        {"lab-box:8080", false, "", 0, false},
        {"::1:8080", false, "", 0, false},
        {"[::1]8080", false, "", 0, false},
        {"256.0.0.1:80", false, "", 0, false},
        {":8080", false, "", 0, false},
    };
    for (const Case &c : cases) {
        QString why;
        const auto a = parseListenAddress(QString::fromLatin1(c.text), &why);
        ASSERT_EQ(a.has_value(), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_FALSE(why.isEmpty()) << c.text;
            continue;
        }
        EXPECT_EQ(a->host, QLatin1String(c.host)) << c.text;
        EXPECT_EQ(a->port, c.port) << c.text;
        EXPECT_EQ(a->loopback, c.loopback) << c.text;
    }
}

TEST(HttpOptions, TokenTable)
{
    QTemporaryDir dir;
    const QString good = dir.filePath("good");
    const QString shortOne = dir.filePath("short");
    const QString blanks = dir.filePath("blanks");
    const QString empty = dir.filePath("empty");
    ASSERT_TRUE(writeFile(good, "  s3cret-token_0123456789  \nsecond line ignored\n"));
    ASSERT_TRUE(writeFile(shortOne, "abc\n"));
    ASSERT_TRUE(writeFile(blanks, "two words are not one token\n"));
    ASSERT_TRUE(writeFile(empty, "\n"));

    struct Case {
        QStringList args;
        const char *error; // a part of the message, or empty for accepted
        const char *token;
    };
    const QList<Case> cases = {
        {{"--http", "127.0.0.1:8080"}, "", ""},
        {{"--http", "[::1]:0"}, "", ""},
        {{"--http", "127.0.0.1:8080", "--http-token-file", good}, "", "s3cret-token_0123456789"},
        {{"--http", "0.0.0.0:8080", "--http-token-file", good}, "", "s3cret-token_0123456789"},
        {{"--http", "0.0.0.0:8080"}, "--http-token-file", ""},
        {{"--http=192.168.1.2:80"}, "--http-token-file", ""},
        {{"--http", "0.0.0.0:8080", "--http-token-file", shortOne}, "shorter than 16", ""},
        {{"--http", "0.0.0.0:8080", "--http-token-file", blanks}, "may hold only", ""},
        {{"--http", "0.0.0.0:8080", "--http-token-file", empty}, "empty", ""},
        {{"--http", "0.0.0.0:8080", "--http-token-file", dir.filePath("none")}, "cannot read", ""},
        {{"--http-token-file", good}, "needs --http", ""},
        {{"--http"}, "--http", ""},
        {{"--http", "somewhere:80"}, "--http", ""},
    };
    for (const Case &c : cases) {
        const ParsedLogOptions p =
            parseLogOptions(QStringList{"--port", "COM1", "--address", "1"} + c.args);
        const QString args = c.args.join(' ');
        if (*c.error == 0) {
            EXPECT_TRUE(p.error.isEmpty()) << args.toStdString() << ": " << p.error.toStdString();
            EXPECT_TRUE(p.options.http.enabled());
            EXPECT_EQ(p.options.http.token, QByteArray(c.token)) << args.toStdString();
        } else {
            EXPECT_TRUE(p.error.contains(QLatin1String(c.error)))
                << args.toStdString() << ": " << p.error.toStdString();
            // The token never shows in a message.
            EXPECT_FALSE(p.error.contains("s3cret")) << p.error.toStdString();
        }
    }
    // Beyond loopback, the refusal names both options.
    const QString e =
        parseLogOptions({"--port", "COM1", "--address", "1", "--http", "0.0.0.0:1"}).error;
    EXPECT_TRUE(e.contains("--http ") && e.contains("--http-token-file")) << e.toStdString();
    EXPECT_FALSE(parseLogOptions({"--port", "COM1", "--address", "1"}).options.http.enabled());
    EXPECT_TRUE(logHelpText().contains("--http-token-file"));

    // The names a request may give as its Host: repeatable, lower case.
    const ParsedLogOptions named = parseLogOptions(
        {"--port", "COM1", "--address", "1", "--http", "0.0.0.0:8080", "--http-token-file", good,
         "--http-host", "Bench-3.lab", "--http-host", "[fd00::3]"});
    EXPECT_TRUE(named.error.isEmpty()) << named.error.toStdString();
    EXPECT_EQ(named.options.http.hosts, (QStringList{"bench-3.lab", "[fd00::3]"}));
    for (const QStringList &bad : {QStringList{"--http", "127.0.0.1:1", "--http-host", "a:80"},
                                   QStringList{"--http", "127.0.0.1:1", "--http-host", "a/b"},
                                   QStringList{"--http", "127.0.0.1:1", "--http-host", ""},
                                   QStringList{"--http-host", "a.lab"}}) {
        const QString e =
            parseLogOptions(QStringList{"--port", "COM1", "--address", "1"} + bad).error;
        EXPECT_TRUE(e.contains("--http-host"))
            << bad.join(' ').toStdString() << ": " << e.toStdString();
    }
    EXPECT_TRUE(logHelpText().contains("--http-host"));
}

namespace
{

// A request as the library hands it over: the target as sent and the
// headers, "Name: value" lines.
Request request(const QByteArray &target, const QByteArray &headers = "Host: localhost\r\n",
                const QByteArray &method = "GET")
{
    Request r;
    r.method = method;
    r.target = target;
    for (const QByteArray &line : headers.split('\n')) {
        const QByteArray l = line.trimmed();
        if (l.isEmpty())
            continue;
        const qsizetype colon = l.indexOf(':');
        r.headers.append({l.left(colon).toLower(), l.mid(colon + 1).trimmed()});
    }
    return r;
}

ServerRules loopbackRules(const QByteArray &token = {})
{
    ServerRules rules;
    rules.token = token;
    rules.host.loopback = true;
    rules.host.port = 8080;
    return rules;
}

} // namespace

TEST(HttpRequest, TargetsAndQueries)
{
    struct Case {
        const char *what;
        QByteArray target;
        bool ok;
        const char *path;
        const char *query;
        const char *authority;
    };
    const QList<Case> cases = {
        {"plain", "/api/modules?x=1", true, "/api/modules", "x=1", ""},
        {"dot segments decoded, not resolved", "/%2e%2e/%2E%2E/etc/passwd", true,
         "/../../etc/passwd", "", ""},
        {"an encoded slash", "/workbooks/..%2f..%2fetc%2fpasswd", true,
         "/workbooks/../../etc/passwd", "", ""},
        {"UTF-8 name", "/workbooks/%E5%9C%B0%E5%9D%80.xlsx", true, "/workbooks/\u5730\u5740.xlsx",
         "", ""},
        {"overlong dot", "/%c0%ae%c0%ae/x", false, "", "", ""},
        {"double-encoded stays encoded", "/%252e%252e/x", true, "/%2e%2e/x", "", ""},
        {"NUL", "/a%00b", false, "", "", ""},
        {"stray percent", "/a%", false, "", "", ""},
        {"bad hex", "/a%zz", false, "", "", ""},
        {"absolute form", "http://localhost:8080/metrics?a=b", true, "/metrics", "a=b",
         "localhost:8080"},
        {"absolute form, no path", "http://localhost", true, "/", "", "localhost"},
        {"absolute form, no host", "http:///x", false, "", "", ""},
        {"another scheme", "ftp://x/", false, "", "", ""},
        {"asterisk", "*", false, "", "", ""},
        {"control in target", "/a\x01", false, "", "", ""},
        {"blank in target", "/a b", false, "", "", ""},
    };
    for (const Case &c : cases) {
        QString why;
        const auto t = parseTarget(c.target, &why);
        ASSERT_EQ(t.has_value(), c.ok) << c.what;
        if (!c.ok) {
            EXPECT_FALSE(why.isEmpty()) << c.what;
            continue;
        }
        EXPECT_EQ(t->path, QString::fromUtf8(c.path)) << c.what;
        EXPECT_EQ(t->query, QByteArray(c.query)) << c.what;
        EXPECT_EQ(t->authority, QByteArray(c.authority)) << c.what;
    }
    // A token is taken as written: '+' stays a plus, and %2B is one too.
    EXPECT_EQ(queryValue("a=1&token=ab%2Bc+d/e", "token"), QByteArray("ab+c+d/e"));
    EXPECT_EQ(queryValue("tokens=1", "token"), std::nullopt);
    EXPECT_EQ(queryValue("token=%zz", "token"), std::nullopt);
    EXPECT_EQ(queryValue("token", "token"), QByteArray());
}

TEST(HttpRequest, HostTable)
{
    HostRule loopback;
    loopback.loopback = true;
    loopback.port = 8080;
    HostRule named;
    named.loopback = false;
    named.port = 8080;
    named.names = {"bench-3.lab"};
    HostRule open;
    open.loopback = false;
    open.port = 8080;
    struct Case {
        const char *what;
        const HostRule *rule;
        QByteArray headers;
        QByteArray target;
        HostCheck expected;
    };
    const QList<Case> cases = {
        {"localhost", &loopback, "Host: localhost:8080", "/", HostCheck::Ok},
        {"localhost without port", &loopback, "Host: localhost", "/", HostCheck::Ok},
        {"any case", &loopback, "Host: LocalHost:8080", "/", HostCheck::Ok},
        {"127.0.0.1", &loopback, "Host: 127.0.0.1:8080", "/", HostCheck::Ok},
        {"127.1.2.3", &loopback, "Host: 127.1.2.3:8080", "/", HostCheck::Ok},
        {"[::1]", &loopback, "Host: [::1]:8080", "/", HostCheck::Ok},
        {"another port", &loopback, "Host: localhost:9090", "/", HostCheck::Wrong},
        {"a rebound name", &loopback, "Host: evil.example:8080", "/", HostCheck::Wrong},
        {"a name ending in localhost", &loopback, "Host: localhost.evil.example", "/",
         HostCheck::Wrong},
        {"another address", &loopback, "Host: 192.0.2.1:8080", "/", HostCheck::Wrong},
        {"empty", &loopback, "Host: ", "/", HostCheck::Wrong},
        {"garbage port", &loopback, "Host: localhost:80a", "/", HostCheck::Wrong},
        {"user part", &loopback, "Host: a@localhost", "/", HostCheck::Wrong},
        {"none", &loopback, "", "/", HostCheck::Missing},
        {"two", &loopback, "Host: localhost\nHost: localhost", "/", HostCheck::Several},
        {"absolute target names it", &loopback, "Host: localhost", "http://evil.example:8080/",
         HostCheck::Wrong},
        {"absolute target, loopback", &loopback, "Host: evil.example", "http://127.0.0.1:8080/",
         HostCheck::Ok},
        {"a name given", &named, "Host: bench-3.lab:8080", "/", HostCheck::Ok},
        {"a name given, any case", &named, "Host: Bench-3.LAB", "/", HostCheck::Ok},
        {"a name not given", &named, "Host: other.lab", "/", HostCheck::Wrong},
        {"loopback names not served elsewhere", &named, "Host: localhost", "/", HostCheck::Wrong},
        {"no list: any name", &open, "Host: whatever.lab:8080", "/", HostCheck::Ok},
        {"no list: still one Host", &open, "", "/", HostCheck::Missing},
    };
    for (const Case &c : cases) {
        const Request r = request(c.target, c.headers);
        QString why;
        const auto t = parseTarget(r.target, &why);
        ASSERT_TRUE(t) << c.what;
        EXPECT_EQ(checkHost(r, *t, *c.rule), c.expected) << c.what;
    }
}

TEST(HttpRequest, AccessTable)
{
    const QByteArray token = "s3cret-token_0123456789";
    const QByteArray cookie = tokenCookieName(8080);
    EXPECT_EQ(cookie, "quorvel_token_8080");
    EXPECT_NE(tokenCookieName(8081), cookie);
    struct Case {
        const char *what;
        QByteArray headers;
        Access expected;
    };
    const QList<Case> cases = {
        {"bearer", "Authorization: Bearer s3cret-token_0123456789", Access::Granted},
        {"scheme in any case", "Authorization: bearer s3cret-token_0123456789", Access::Granted},
        {"cookie", "Cookie: a=b; quorvel_token_8080=s3cret-token_0123456789; c=d", Access::Granted},
        {"nothing", "", Access::Refused},
        {"wrong token", "Authorization: Bearer s3cret-token_0123456780", Access::Refused},
        {"a prefix of it", "Authorization: Bearer s3cret-token", Access::Refused},
        {"longer", "Authorization: Bearer s3cret-token_0123456789x", Access::Refused},
        {"empty bearer", "Authorization: Bearer ", Access::Refused},
        {"basic", "Authorization: Basic czNjcmV0LXRva2VuXzAxMjM0NTY3ODk=", Access::Refused},
        {"token without scheme", "Authorization: s3cret-token_0123456789", Access::Refused},
        {"another cookie", "Cookie: other=s3cret-token_0123456789", Access::Refused},
        {"another logger's cookie", "Cookie: quorvel_token_8081=s3cret-token_0123456789",
         Access::Refused},
        {"the old cookie name", "Cookie: quorvel_token=s3cret-token_0123456789", Access::Refused},
        {"cookie name as prefix", "Cookie: quorvel_token_8080x=s3cret-token_0123456789",
         Access::Refused},
    };
    for (const Case &c : cases) {
        const Request r = request("/", c.headers);
        EXPECT_EQ(checkAccess(r, token, cookie), c.expected) << c.what;
        EXPECT_EQ(checkAccess(r, QByteArray(), cookie), Access::Open) << c.what;
    }
    EXPECT_TRUE(sameSecret("abc", "abc"));
    EXPECT_FALSE(sameSecret("abc", "abd"));
    EXPECT_FALSE(sameSecret("abc", "ab"));
    EXPECT_FALSE(sameSecret("", "a"));
}

TEST(HttpRequest, RoutesAndRefusals)
{
    const QByteArray token = "ab+cd/ef=0123456789";
    const QByteArray auth = "Authorization: Bearer " + token;
    const QByteArray bearer = "Host: localhost\n" + auth;
    struct Case {
        const char *what;
        Request request;
        ServerRules rules;
        Decision::Route route;
        int status;
        bool close;
    };
    const QList<Case> cases = {
        {"the page", request("/"), loopbackRules(), Decision::Page, 200, false},
        {"metrics", request("/metrics"), loopbackRules(), Decision::Metrics, 200, false},
        {"HEAD", request("/metrics", "Host: localhost", "HEAD"), loopbackRules(), Decision::Metrics,
         200, false},
        {"the API", request("/api/modules"), loopbackRules(), Decision::Modules, 200, false},
        {"the workbook list", request("/api/workbooks"), loopbackRules(), Decision::Workbooks, 200,
         false},
        {"the stream", request("/events"), loopbackRules(), Decision::Events, 200, false},
        {"a workbook", request("/workbooks/a%20b.xlsx"), loopbackRules(), Decision::Workbook, 200,
         false},
        {"a journal is no workbook", request("/workbooks/a.journal"), loopbackRules(),
         Decision::Refuse, 404, false},
        {"out of the folder", request("/workbooks/..%2fx.xlsx"), loopbackRules(), Decision::Refuse,
         404, false},
        {"nothing there", request("/nothing"), loopbackRules(), Decision::Refuse, 404, false},
        {"a bad target", request("/a%zz"), loopbackRules(), Decision::Refuse, 400, true},
        {"no Host", request("/metrics", ""), loopbackRules(), Decision::Refuse, 400, true},
        {"two Hosts", request("/metrics", "Host: localhost\nHost: localhost"), loopbackRules(),
         Decision::Refuse, 400, true},
        {"a rebound name", request("/metrics", "Host: evil.example"), loopbackRules(),
         Decision::Refuse, 421, true},
        {"a rebound name with the token", request("/metrics", "Host: evil.example\n" + auth),
         loopbackRules(token), Decision::Refuse, 421, true},
        {"POST", request("/metrics", "Host: localhost", "POST"), loopbackRules(), Decision::Refuse,
         405, true},
        {"a body", request("/metrics", "Host: localhost\nContent-Length: 5"), loopbackRules(),
         Decision::Refuse, 400, true},
        {"an empty body", request("/metrics", "Host: localhost\nContent-Length: 0"),
         loopbackRules(), Decision::Metrics, 200, false},
        {"two lengths",
         request("/metrics", "Host: localhost\nContent-Length: 0\nContent-Length: 0"),
         loopbackRules(), Decision::Refuse, 400, true},
        {"chunked", request("/metrics", "Host: localhost\nTransfer-Encoding: chunked"),
         loopbackRules(), Decision::Refuse, 400, true},
        {"no token", request("/metrics"), loopbackRules(token), Decision::Refuse, 401, true},
        {"not found stays hidden", request("/nothing"), loopbackRules(token), Decision::Refuse, 401,
         true},
        {"with the token", request("/metrics", bearer), loopbackRules(token), Decision::Metrics,
         200, false},
        {"the token as written, plus and slash", request("/?token=ab+cd/ef=0123456789"),
         loopbackRules(token), Decision::TokenLogin, 303, false},
        {"the token encoded", request("/?token=ab%2Bcd%2Fef%3D0123456789"), loopbackRules(token),
         Decision::TokenLogin, 303, false},
        {"plus read as a blank would be wrong", request("/?token=ab%20cd/ef=0123456789"),
         loopbackRules(token), Decision::Refuse, 401, true},
        {"the query elsewhere", request("/metrics?token=ab+cd/ef=0123456789"), loopbackRules(token),
         Decision::Refuse, 401, true},
    };
    for (const Case &c : cases) {
        const Decision d = decide(c.request, c.rules);
        EXPECT_EQ(d.route, c.route) << c.what;
        EXPECT_EQ(d.status, c.status) << c.what;
        EXPECT_EQ(d.close, c.close) << c.what;
        if (d.route == Decision::Refuse) {
            EXPECT_FALSE(d.message.isEmpty()) << c.what;
        }
        if (c.status == 401) {
            EXPECT_FALSE(d.message.contains(token)) << c.what;
        }
    }
    EXPECT_EQ(decide(request("/workbooks/a%20b.xlsx"), loopbackRules()).name, "a b.xlsx");
    EXPECT_TRUE(decide(request("/", "Host: localhost", "HEAD"), loopbackRules()).headOnly);
    const Decision post = decide(request("/", "Host: localhost", "PUT"), loopbackRules());
    EXPECT_TRUE(post.extra.contains(QPair<QByteArray, QByteArray>("Allow", "GET, HEAD")));

    // The login's cookie: this logger's name, kept a month, out of scripts'
    // reach and never sent by another site's page.
    const Decision login = decide(request("/?token=ab+cd/ef=0123456789"), loopbackRules(token));
    QByteArray setCookie;
    for (const auto &h : login.extra)
        if (h.first == "Set-Cookie")
            setCookie = h.second;
    EXPECT_TRUE(setCookie.startsWith("quorvel_token_8080=" + token + ";")) << setCookie.data();
    for (const char *part : {"; Path=/", "; HttpOnly", "; SameSite=Strict", "; Max-Age=2592000"})
        EXPECT_TRUE(setCookie.contains(part)) << part;
}

namespace
{

BusHealth sampleHealth()
{
    BusHealth h;
    h.version = "1.0.0";
    h.port = "COM1";
    h.device = "/dev/ttyUSB0";
    h.portOpen = true;
    h.intervalMs = 500;
    h.cycleMs = 57.25;
    h.cyclesMissed = 3;
    h.spoolDepth = 12;
    h.runStart = "2025-12-24T09:00:00.000+01:00";
    h.broker = BusHealth::Broker::Connected;
    h.inFlight = 2;
    h.saveFailures = 1;
    h.journalFailures = 4;
    ModuleHealth a;
    a.address = 1;
    a.good = 10;
    a.bad = 2;
    a.missed = 1;
    a.last = std::array<uint16_t, 3>{12345, 123, 65535};
    a.lastTime = QDateTime::fromMSecsSinceEpoch(1766565623815, QTimeZone(3600));
    // 3.6 kJ is 1 Wh; 36 C is 10 mAh.
    a.energy = ModuleEnergy{{360.5, 3.6},
                            {7200.25, 36},
                            2,
                            QDateTime::fromMSecsSinceEpoch(1766000000000, QTimeZone(3600)),
                            {}};
    ModuleHealth b;
    b.address = 7;
    b.missed = 40;
    b.answering = false;
    b.backedOff = true;
    h.modules = {a, b};
    return h;
}

// name{labels} value lines, in order.
QStringList samples(const QByteArray &text)
{
    QStringList out;
    for (const QByteArray &l : text.split('\n'))
        if (!l.isEmpty() && !l.startsWith('#'))
            out << QString::fromUtf8(l);
    return out;
}

} // namespace

TEST(HttpMetrics, NamesUnitsAndValues)
{
    const QByteArray text = metricsText(sampleHealth());
    EXPECT_TRUE(text.endsWith('\n'));
    EXPECT_EQ(samples(text), (QStringList{
                                 "quorvel_voltage_volts{address=\"1\"} 12.345",
                                 "quorvel_current_amperes{address=\"1\"} 0.000123",
                                 "quorvel_power_watts{address=\"1\"} 65.535",
                                 "quorvel_replies_total{address=\"1\",result=\"good\"} 10",
                                 "quorvel_replies_total{address=\"1\",result=\"bad\"} 2",
                                 "quorvel_replies_total{address=\"1\",result=\"missed\"} 1",
                                 "quorvel_replies_total{address=\"7\",result=\"good\"} 0",
                                 "quorvel_replies_total{address=\"7\",result=\"bad\"} 0",
                                 "quorvel_replies_total{address=\"7\",result=\"missed\"} 40",
                                 "quorvel_energy_joules_total{address=\"1\",scope=\"run\"} 360.500",
                                 "quorvel_energy_joules_total{address=\"1\",scope=\"lifetime\"} "
                                 "7200.250",
                                 "quorvel_charge_coulombs_total{address=\"1\",scope=\"run\"} "
                                 "3.600000",
                                 "quorvel_charge_coulombs_total{address=\"1\",scope=\"lifetime\"} "
                                 "36.000000",
                                 "quorvel_energy_gaps_total{address=\"1\"} 2",
                                 "quorvel_module_answering{address=\"1\"} 1",
                                 "quorvel_module_answering{address=\"7\"} 0",
                                 "quorvel_last_reading_timestamp_seconds{address=\"1\"} "
                                 "1766565623.815",
                                 "quorvel_cycles_missed_total 3",
                                 "quorvel_port_open 1",
                                 "quorvel_spool_readings 12",
                                 "quorvel_build_info{version=\"1.0.0\"} 1",
                                 "quorvel_run_start_timestamp_seconds 1766563200.000",
                                 "quorvel_cycle_seconds 0.057250",
                                 "quorvel_module_backed_off{address=\"1\"} 0",
                                 "quorvel_module_backed_off{address=\"7\"} 1",
                                 "quorvel_polls_total{address=\"1\",result=\"good\"} 10",
                                 "quorvel_polls_total{address=\"1\",result=\"bad\"} 2",
                                 "quorvel_polls_total{address=\"1\",result=\"missed\"} 1",
                                 "quorvel_polls_total{address=\"7\",result=\"good\"} 0",
                                 "quorvel_polls_total{address=\"7\",result=\"bad\"} 0",
                                 "quorvel_polls_total{address=\"7\",result=\"missed\"} 40",
                                 "quorvel_mqtt_connected 1",
                                 "quorvel_mqtt_inflight_readings 2",
                                 "quorvel_save_failures_total 1",
                                 "quorvel_journal_failures_total 4",
                             }))
        << text.constData();

    // Every family once, with its HELP and TYPE, and exactly these names.
    const QRegularExpression type(QStringLiteral("^# TYPE (\\S+) (gauge|counter)$"),
                                  QRegularExpression::MultilineOption);
    QStringList names;
    for (auto it = type.globalMatch(QString::fromUtf8(text)); it.hasNext();) {
        const auto m = it.next();
        names << m.captured(1);
        EXPECT_EQ(m.captured(2) == "counter", m.captured(1).endsWith("_total"))
            << m.captured(1).toStdString();
        EXPECT_TRUE(text.contains("# HELP " + m.captured(1).toUtf8() + ' '));
    }
    EXPECT_EQ(names, (QStringList{"quorvel_voltage_volts",
                                  "quorvel_current_amperes",
                                  "quorvel_power_watts",
                                  "quorvel_replies_total",
                                  "quorvel_energy_joules_total",
                                  "quorvel_charge_coulombs_total",
                                  "quorvel_energy_gaps_total",
                                  "quorvel_module_answering",
                                  "quorvel_last_reading_timestamp_seconds",
                                  "quorvel_cycles_missed_total",
                                  "quorvel_port_open",
                                  "quorvel_spool_readings",
                                  "quorvel_build_info",
                                  "quorvel_run_start_timestamp_seconds",
                                  "quorvel_cycle_seconds",
                                  "quorvel_module_backed_off",
                                  "quorvel_polls_total",
                                  "quorvel_mqtt_connected",
                                  "quorvel_mqtt_inflight_readings",
                                  "quorvel_save_failures_total",
                                  "quorvel_journal_failures_total"}));

    // Without a broker the spool has no sample; a lost port says 0.
    BusHealth h = sampleHealth();
    h.spoolDepth = -1;
    h.inFlight = -1;
    h.broker = BusHealth::Broker::Off;
    h.portOpen = false;
    h.version = "1.0\"x";
    const QStringList s = samples(metricsText(h));
    EXPECT_FALSE(s.join('\n').contains("quorvel_spool_readings"));
    EXPECT_FALSE(s.join('\n').contains("quorvel_mqtt_"));
    EXPECT_TRUE(s.contains("quorvel_build_info{version=\"1.0\\\"x\"} 1"))
        << s.join('\n').toStdString();
    h.broker = BusHealth::Broker::Reconnecting;
    EXPECT_TRUE(samples(metricsText(h)).contains("quorvel_mqtt_connected 0"));
    EXPECT_TRUE(s.contains("quorvel_port_open 0"));
}

TEST(HttpPage, TrendAndWorkbooks)
{
    PageState page;
    page.setHealth(sampleHealth());
    const qint64 t0 = 1766565600000;
    LoggedReading r;
    r.address = 1;
    // Two readings a second for 12 minutes: one point a second, the last 10 minutes.
    for (int i = 0; i < 2 * 12 * 60; ++i) {
        r.time = QDateTime::fromMSecsSinceEpoch(t0 + i * 500);
        r.raw = {uint16_t(i), 1, 2};
        page.addReading(r);
    }
    const QJsonObject snap = QJsonDocument::fromJson(page.snapshotJson()).object();
    ASSERT_TRUE(snap["health"].isObject());
    EXPECT_EQ(snap["health"].toObject()["modules"].toArray().size(), 2);
    const QJsonArray points = snap["trend"].toObject()["1"].toArray();
    ASSERT_EQ(points.size(), 601);
    const qint64 last = t0 + (2 * 12 * 60 - 2) * 500;
    EXPECT_EQ(points.last().toArray()[0].toInteger(), last);
    EXPECT_EQ(points.first().toArray()[0].toInteger(), last - PageState::TrendMs);
    EXPECT_EQ(points.last().toArray()[1].toInt(), 2 * 12 * 60 - 2);

    EXPECT_EQ(snap["run"].toString(), QString());
    r.run = "2026-03-05T14:00:00.000+01:00";
    page.addReading(r);
    EXPECT_EQ(QJsonDocument::fromJson(page.snapshotJson()).object()["run"].toString(), r.run);
}

TEST(HttpPage, WorkbooksOfEveryRun)
{
    QTemporaryDir dir;
    const auto write = [&](const QString &name, const QByteArray &bytes, qint64 ageS) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.flush();
        ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(-ageS),
                                  QFileDevice::FileModificationTime));
    };
    const QString older = QString::fromUtf8("2024-03-05_14时07分09秒_地址2.xlsx");
    write(older, "old run", 3600);
    write("newest.xlsx", "this run's", 0);
    write("middle.xlsx", "", 60);
    write("notes.journal", "not a workbook", 0);
    write(".hidden.xlsx", "hidden", 0);
    ASSERT_TRUE(QFile::link(dir.filePath("newest.xlsx"), dir.filePath("link.xlsx")));
    ASSERT_EQ(mkfifo(QFile::encodeName(dir.filePath("fifo.xlsx")).constData(), 0600), 0);
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder.xlsx"));

    const QList<WorkbookFile> books = listWorkbooks(dir.path());
    QStringList names;
    for (const WorkbookFile &b : books)
        names << b.name;
    EXPECT_EQ(names, (QStringList{"newest.xlsx", "middle.xlsx", older}));
    EXPECT_EQ(books[0].size, 10);
    EXPECT_EQ(books[2].size, 7);
    EXPECT_GT(books[0].modifiedMs, books[1].modifiedMs);
    EXPECT_EQ(listWorkbooks(dir.path(), 2).size(), 2);

    const QJsonArray json = QJsonDocument::fromJson(workbooksJson(books)).array();
    ASSERT_EQ(json.size(), 3);
    EXPECT_EQ(json[2].toObject()["name"].toString(), older);
    EXPECT_EQ(json[2].toObject()["size"].toInteger(), 7);
    EXPECT_TRUE(
        QDateTime::fromString(json[2].toObject()["time"].toString(), Qt::ISODateWithMs).isValid());
    // Its JSON sits in the page's snapshot as given.
    PageState page;
    EXPECT_EQ(QJsonDocument::fromJson(page.snapshotJson(workbooksJson(books)))
                  .object()["workbooks"]
                  .toArray(),
              json);
}

TEST(OneReading, EveryInterfaceWritesTheSameFields)
{
    LoggedReading r;
    r.time = QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9, 512), QTimeZone(3600));
    r.address = 2;
    r.raw = {12345, 7, 65535};
    r.serial = 17;
    r.workbook = QString::fromUtf8("2026-03-05_14时00分00秒_地址2.xlsx");
    r.seq = 17;
    r.run = "2026-03-05T14:00:00.000+01:00";

    const QByteArray json = readingJson(r);
    QJsonParseError err;
    const QJsonObject o = QJsonDocument::fromJson(json, &err).object();
    ASSERT_EQ(err.error, QJsonParseError::NoError) << json.constData();
    EXPECT_EQ(o.keys(), (QStringList{"address", "book", "current_mA", "power_W", "run", "seq",
                                     "serial", "time", "v", "voltage_V", "workbook"}));
    EXPECT_EQ(o["v"].toInt(), 1);
    EXPECT_EQ(o["time"].toString(), "2026-03-05T14:07:09.512+01:00");
    EXPECT_TRUE(json.contains("\"voltage_V\":12.345,\"current_mA\":0.007,\"power_W\":65.535"))
        << json.constData();
    EXPECT_EQ(o["workbook"].toString(), r.workbook);
    EXPECT_EQ(o["book"].toString(), r.workbook); // the broker's name for it in version 1
    EXPECT_EQ(o["seq"].toInteger(), 17);
    EXPECT_EQ(o["run"].toString(), r.run);

    // --print jsonl and the broker's reading are the same bytes.
    EXPECT_EQ(jsonLine(r).toUtf8(), json);
    EXPECT_EQ(readingPayload(r), json);
    EXPECT_EQ(QJsonDocument::fromJson(statePayload(true, &r)).object()["reading"].toObject(), o);

    // The CSV columns carry the same names.
    const QStringList header = csvHeader().split(',');
    for (const QString &column : header)
        EXPECT_TRUE(o.contains(column)) << column.toStdString();

    // With the module's totals: the run's and the lifetime's, everywhere alike.
    r.totals = ReadingTotals{1.5,
                             0.0125,
                             1234.5678901,
                             10.25,
                             QDateTime(QDate(2026, 1, 1), QTime(0, 0), QTimeZone(3600)),
                             QStringLiteral("the totals file was damaged")};
    const QByteArray withTotals = readingJson(r);
    EXPECT_TRUE(withTotals.contains("\"energy_Wh\":1.500000,\"charge_Ah\":0.012500,"
                                    "\"energy_total_Wh\":1234.567890,\"charge_total_Ah\":10.250000,"
                                    "\"totals_since\":\"2026-01-01T00:00:00.000+01:00\","
                                    "\"totals_restarted\":\"the totals file was damaged\""))
        << withTotals.constData();
    EXPECT_EQ(readingPayload(r), withTotals);
    EXPECT_EQ(jsonLine(r).toUtf8(), withTotals);
    EXPECT_EQ(QJsonDocument::fromJson(statePayload(true, &r)).object()["reading"].toObject(),
              QJsonDocument::fromJson(withTotals).object());
}

TEST(HttpApi, HealthTimesAsReadingsHaveThem)
{
    BusHealth h = sampleHealth();
    const QJsonObject m =
        QJsonDocument::fromJson(healthJson(h)).object()["modules"].toArray()[0].toObject();
    EXPECT_EQ(m["time"].toString(), "2025-12-24T09:40:23.815+01:00");
    EXPECT_DOUBLE_EQ(m["energy_Wh"].toDouble(), 360.5 / 3600);
    EXPECT_DOUBLE_EQ(m["energy_total_Wh"].toDouble(), 7200.25 / 3600);
    EXPECT_DOUBLE_EQ(m["charge_total_Ah"].toDouble(), 0.01);
    EXPECT_EQ(m["energy_gaps"].toInteger(), 2);
    EXPECT_EQ(m["totals_since"].toString(), "2025-12-17T20:33:20.000+01:00");
    h.modules[0].lastTime = QDateTime::fromMSecsSinceEpoch(1766565623815, QTimeZone::utc());
    EXPECT_TRUE(healthJson(h).contains("\"time\":\"2025-12-24T08:40:23.815+00:00\""))
        << healthJson(h).constData();

    // The logger's own part: the run, the broker in the page's words, the
    // readings in flight apart from the spool, the failures.
    const QJsonObject o = QJsonDocument::fromJson(healthJson(h)).object();
    EXPECT_EQ(o["run_start"].toString(), "2025-12-24T09:00:00.000+01:00");
    EXPECT_EQ(o["broker"].toString(), "connected");
    EXPECT_EQ(o["spool_readings"].toInteger(), 12);
    EXPECT_EQ(o["inflight_readings"].toInteger(), 2);
    EXPECT_EQ(o["save_failures"].toInteger(), 1);
    EXPECT_EQ(o["journal_failures"].toInteger(), 4);
    h.broker = BusHealth::Broker::Reconnecting;
    EXPECT_EQ(QJsonDocument::fromJson(healthJson(h)).object()["broker"].toString(), "reconnecting");
    h = BusHealth();
    const QJsonObject off = QJsonDocument::fromJson(healthJson(h)).object();
    EXPECT_EQ(off["broker"].toString(), "off");
    EXPECT_TRUE(off["inflight_readings"].isNull());
    EXPECT_TRUE(off["run_start"].isNull());
}
