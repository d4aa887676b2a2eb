#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

// What the logger's server decides about a request, as plain functions: the
// framing is the HTTP library's, the rules are ours. A request as the
// library hands it over goes in; which route answers it, or which refusal,
// comes out.

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

struct Request {
    QByteArray method;
    QByteArray target;   // as sent: /workbooks/%E5...?x=1, or http://host/path
    HttpHeaders headers; // names in lower case, in the order sent, repeats kept

    QByteArray header(QByteArrayView name) const; // the first one; null when absent
    int headerCount(QByteArrayView name) const;
};

// The target split: origin form (/path?query) or absolute form
// (http://host:port/path?query), whose authority then names the host.
struct Target {
    QString path;         // percent-decoded, UTF-8
    QByteArray query;     // after '?', still encoded
    QByteArray authority; // absolute form only
};
std::optional<Target> parseTarget(QByteArrayView target, QString *why);

// Strict percent-decoding into UTF-8: nullopt for a stray '%', a bad hex
// digit, a NUL or bytes that are not UTF-8.
std::optional<QString> percentDecode(QByteArrayView text);

// One value of a query (a=1&token=x), percent-decoded with '+' kept as a
// plus (a token may hold one); nullopt when absent or bad.
std::optional<QByteArray> queryValue(QByteArrayView query, QByteArrayView name);

// Which names the Host header may carry. On a loopback listener only
// loopback names, so that a page whose name was pointed at 127.0.0.1 reads
// nothing; elsewhere the names given, or any without a list.
struct HostRule {
    bool loopback = true;
    int port = 0;      // the port served; a port in Host must be it
    QStringList names; // --http-host, lower case
};
enum class HostCheck { Ok, Missing, Several, Wrong };
HostCheck checkHost(const Request &request, const Target &target, const HostRule &rule);

// The cookie that holds the token once the page has taken it: one per
// logger, so that two on one host keep their own.
QByteArray tokenCookieName(int port);
// A month, then the page asks for ?token= again.
inline constexpr int TokenCookieMaxAge = 30 * 24 * 3600;

// How a request proves it may ask: "Authorization: Bearer", or the cookie.
enum class Access { Open, Granted, Refused };
// Open when no token is asked for.
Access checkAccess(const Request &request, const QByteArray &token, const QByteArray &cookie);

// Equal, in a time that does not tell how much of a guess was right.
bool sameSecret(QByteArrayView a, QByteArrayView b);

// A plain name of a workbook in the output folder: no folder part, not
// hidden, ending in .xlsx.
bool workbookName(const QString &name);

// Where a request goes.
struct Decision {
    enum Route {
        Refuse, // status and message
        Page,
        Script,
        Style,
        Chart,
        Icon,
        Metrics,
        Modules,
        Workbooks, // the list
        Events,
        Workbook,   // one file, by name
        TokenLogin, // 303 to /, the cookie set
    } route = Refuse;
    int status = 200;
    QByteArray message; // for Refuse
    HttpHeaders extra;
    bool close = false; // the connection closes after the answer
    QString name;       // for Workbook
    bool headOnly = false;
};

struct ServerRules {
    QByteArray token; // empty: none asked for
    HostRule host;
};

Decision decide(const Request &request, const ServerRules &rules);
