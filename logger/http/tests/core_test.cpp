// The plain rules of the logger's HTTP side: its options and token, request
// heads and their bounds, who may ask, the metrics text, the page's state;
// and the one reading serializer that JSONL, the broker and the event
// stream share.
#include "logger/http/httpconfig.h"
#include "logger/http/httprequest.h"
#include "logger/http/metrics.h"
#include "logger/http/pagestate.h"
#include "logger/logformat.h"
#include "logger/logoptions.h"
#include "logger/mqtt/mqttpayload.h"
#include "logger/reading.h"
#include "testing/scratch.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>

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
}

namespace
{
HeadParse parse(const QByteArray &text)
{
    return parseRequestHead(text);
}
} // namespace

TEST(HttpRequest, HeadsAndTheirBounds)
{
    const HeadParse ok = parse("GET /api/modules?x=1 HTTP/1.1\r\nHost: a\r\n"
                               "Authorization: Bearer abc\r\nX-Empty:\r\n\r\nGET / HTTP/1.1\r\n");
    ASSERT_EQ(ok.outcome, HeadParse::Complete);
    EXPECT_EQ(ok.head.method, "GET");
    EXPECT_EQ(ok.head.path, "/api/modules");
    EXPECT_EQ(ok.head.query, "x=1");
    EXPECT_EQ(ok.head.header("authorization"), "Bearer abc");
    EXPECT_TRUE(ok.head.header("x-empty").isEmpty());
    EXPECT_TRUE(ok.head.header("cookie").isNull());
    EXPECT_TRUE(ok.head.keepAlive());
    // Only the first request is taken; the pipelined one stays.
    EXPECT_EQ(ok.used, qsizetype(QByteArray("GET /api/modules?x=1 HTTP/1.1\r\nHost: a\r\n"
                                            "Authorization: Bearer abc\r\nX-Empty:\r\n\r\n")
                                     .size()));

    struct Case {
        const char *what;
        QByteArray text;
        HeadParse::Outcome outcome;
        const char *path;
    };
    const QList<Case> cases = {
        {"not yet whole", "GET / HTTP/1.1\r\nHost: a\r\n", HeadParse::Incomplete, ""},
        {"nothing yet", "", HeadParse::Incomplete, ""},
        {"HTTP/1.0", "HEAD /metrics HTTP/1.0\r\n\r\n", HeadParse::Complete, "/metrics"},
        {"blank lines before", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", HeadParse::Complete, "/"},
        {"dot segments decoded, not resolved", "GET /%2e%2e/%2E%2E/etc/passwd HTTP/1.1\r\n\r\n",
         HeadParse::Complete, "/../../etc/passwd"},
        {"an encoded slash", "GET /workbooks/..%2f..%2fetc%2fpasswd HTTP/1.1\r\n\r\n",
         HeadParse::Complete, "/workbooks/../../etc/passwd"},
        {"UTF-8 name", "GET /workbooks/%E5%9C%B0%E5%9D%80.xlsx HTTP/1.1\r\n\r\n",
         HeadParse::Complete, "/workbooks/\u5730\u5740.xlsx"},
        {"overlong dot", "GET /%c0%ae%c0%ae/x HTTP/1.1\r\n\r\n", HeadParse::Bad, ""},
        {"double-encoded stays encoded", "GET /%252e%252e/x HTTP/1.1\r\n\r\n", HeadParse::Complete,
         "/%2e%2e/x"},
        {"NUL", "GET /a%00b HTTP/1.1\r\n\r\n", HeadParse::Bad, ""},
        {"stray percent", "GET /a% HTTP/1.1\r\n\r\n", HeadParse::Bad, ""},
        {"bad hex", "GET /a%zz HTTP/1.1\r\n\r\n", HeadParse::Bad, ""},
        {"absolute form", "GET http://x/ HTTP/1.1\r\n\r\n", HeadParse::Bad, ""},
        {"asterisk", "OPTIONS * HTTP/1.1\r\n\r\n", HeadParse::Bad, ""},
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", HeadParse::Bad, ""},
        {"no version", "GET /\r\n\r\n", HeadParse::Bad, ""},
        {"two blanks", "GET  / HTTP/1.1\r\n\r\n", HeadParse::Bad, ""},
        {"header without name", "GET / HTTP/1.1\r\n: x\r\n\r\n", HeadParse::Bad, ""},
        {"header without colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", HeadParse::Bad, ""},
        {"bare LF", "GET / HTTP/1.1\nHost: a\r\n\r\n", HeadParse::Bad, ""},
        {"control in target", "GET /a\x01 HTTP/1.1\r\n\r\n", HeadParse::Bad, ""},
        {"head too large", "GET / HTTP/1.1\r\nX: " + QByteArray(MaxRequestHead, 'a') + "\r\n\r\n",
         HeadParse::TooLarge, ""},
        {"too large before its end", "GET / HTTP/1.1\r\nX: " + QByteArray(MaxRequestHead, 'a'),
         HeadParse::TooLarge, ""},
        {"just fits", "GET / HTTP/1.1\r\nX: " + QByteArray(MaxRequestHead - 23, 'a') + "\r\n\r\n",
         HeadParse::Complete, "/"},
    };
    for (const Case &c : cases) {
        const HeadParse p = parse(c.text);
        EXPECT_EQ(p.outcome, c.outcome) << c.what;
        if (c.outcome == HeadParse::Complete) {
            EXPECT_EQ(p.head.path, QString::fromUtf8(c.path)) << c.what;
        }
        if (c.outcome == HeadParse::Bad) {
            EXPECT_FALSE(p.why.isEmpty()) << c.what;
        }
    }

    EXPECT_FALSE(parse("GET / HTTP/1.1\r\nConnection: close\r\n\r\n").head.keepAlive());
    EXPECT_FALSE(parse("GET / HTTP/1.0\r\n\r\n").head.keepAlive());
    EXPECT_TRUE(parse("GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n").head.keepAlive());

    EXPECT_EQ(queryValue("a=1&token=ab%2Bc+d", "token"), QByteArray("ab+c d"));
    EXPECT_EQ(queryValue("tokens=1", "token"), std::nullopt);
    EXPECT_EQ(queryValue("token=%zz", "token"), std::nullopt);
}

TEST(HttpRequest, AccessTable)
{
    const QByteArray token = "s3cret-token_0123456789";
    struct Case {
        const char *what;
        QByteArray headers;
        Access expected;
    };
    const QList<Case> cases = {
        {"bearer", "Authorization: Bearer s3cret-token_0123456789\r\n", Access::Granted},
        {"scheme in any case", "Authorization: bearer s3cret-token_0123456789\r\n",
         Access::Granted},
        {"cookie", "Cookie: a=b; quorvel_token=s3cret-token_0123456789; c=d\r\n", Access::Granted},
        {"nothing", "", Access::Refused},
        {"wrong token", "Authorization: Bearer s3cret-token_0123456780\r\n", Access::Refused},
        {"a prefix of it", "Authorization: Bearer s3cret-token\r\n", Access::Refused},
        {"longer", "Authorization: Bearer s3cret-token_0123456789x\r\n", Access::Refused},
        {"empty bearer", "Authorization: Bearer \r\n", Access::Refused},
        {"basic", "Authorization: Basic czNjcmV0LXRva2VuXzAxMjM0NTY3ODk=\r\n", Access::Refused},
        {"token without scheme", "Authorization: s3cret-token_0123456789\r\n", Access::Refused},
        {"another cookie", "Cookie: other=s3cret-token_0123456789\r\n", Access::Refused},
        {"cookie name as prefix", "Cookie: quorvel_token_x=s3cret-token_0123456789\r\n",
         Access::Refused},
    };
    for (const Case &c : cases) {
        const HeadParse p = parse("GET / HTTP/1.1\r\n" + c.headers + "\r\n");
        ASSERT_EQ(p.outcome, HeadParse::Complete) << c.what;
        EXPECT_EQ(checkAccess(p.head, token), c.expected) << c.what;
        EXPECT_EQ(checkAccess(p.head, QByteArray()), Access::Open) << c.what;
    }
    EXPECT_TRUE(sameSecret("abc", "abc"));
    EXPECT_FALSE(sameSecret("abc", "abd"));
    EXPECT_FALSE(sameSecret("abc", "ab"));
    EXPECT_FALSE(sameSecret("", "a"));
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
    EXPECT_EQ(names,
              (QStringList{"quorvel_voltage_volts", "quorvel_current_amperes",
                           "quorvel_power_watts", "quorvel_replies_total",
                           "quorvel_energy_joules_total", "quorvel_charge_coulombs_total",
                           "quorvel_energy_gaps_total", "quorvel_module_answering",
                           "quorvel_last_reading_timestamp_seconds", "quorvel_cycles_missed_total",
                           "quorvel_port_open", "quorvel_spool_readings"}));

    // Without a broker the spool has no sample; a lost port says 0.
    BusHealth h = sampleHealth();
    h.spoolDepth = -1;
    h.portOpen = false;
    const QStringList s = samples(metricsText(h));
    EXPECT_FALSE(s.join('\n').contains("quorvel_spool_readings"));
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

    const QString name = QString::fromUtf8("2024-03-05_14时07分09秒_地址2.xlsx");
    EXPECT_TRUE(page.addWorkbook(name));
    EXPECT_FALSE(page.addWorkbook(name));
    for (const char *bad : {"../x.xlsx", "a/b.xlsx", "a\\b.xlsx", ".hidden.xlsx", "x.journal", ""})
        EXPECT_FALSE(page.addWorkbook(QString::fromLatin1(bad))) << bad;
    EXPECT_TRUE(page.hasWorkbook(name));
    EXPECT_FALSE(page.hasWorkbook("../x.xlsx"));
    const QJsonArray books =
        QJsonDocument::fromJson(page.snapshotJson()).object()["workbooks"].toArray();
    EXPECT_EQ(books, QJsonArray{name});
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
    MqttReading m;
    m.time = r.time;
    m.address = r.address;
    m.voltage_mV = r.raw[0];
    m.current_uA = r.raw[1];
    m.power_mW = r.raw[2];
    m.seq = r.seq;
    m.run = r.run;
    m.book = r.workbook;
    m.serial = r.serial;
    EXPECT_EQ(readingPayload(m), json);
    EXPECT_EQ(QJsonDocument::fromJson(statePayload(true, &m)).object()["reading"].toObject(), o);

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
    m.totals = r.totals;
    const QByteArray withTotals = readingJson(r);
    EXPECT_TRUE(withTotals.contains("\"energy_Wh\":1.500000,\"charge_Ah\":0.012500,"
                                    "\"energy_total_Wh\":1234.567890,\"charge_total_Ah\":10.250000,"
                                    "\"totals_since\":\"2026-01-01T00:00:00.000+01:00\","
                                    "\"totals_restarted\":\"the totals file was damaged\""))
        << withTotals.constData();
    EXPECT_EQ(readingPayload(m), withTotals);
    EXPECT_EQ(jsonLine(r).toUtf8(), withTotals);
    EXPECT_EQ(QJsonDocument::fromJson(statePayload(true, &m)).object()["reading"].toObject(),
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
}
