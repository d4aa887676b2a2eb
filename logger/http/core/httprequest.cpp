/*
 * Decides from a request's method, target and headers which route answers it or with which status
 * it is refused; it does no I/O and keeps nothing between requests. decide() is the way in and
 * runs its checks in a fixed order: target, Host, method, absence of a body, token, and last the
 * path. The first check that fails gives the answer, so a later one can rely on what the earlier
 * ones passed. The outcome comes back as a Decision with its status, extra headers and close flag.
 */
#include "logger/http/core/httprequest.h"

#include <QStringDecoder>

#ifdef Q_OS_WIN
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

// Names are compared byte for byte, so name must be given in lower case like the stored ones.
// decide() tells an absent header by the null returned at the end.
QByteArray Request::header(QByteArrayView name) const
{
    for (const auto &h : headers)
        if (h.first == name)
            return h.second;
    return QByteArray();
}

int Request::headerCount(QByteArrayView name) const
{
    int n = 0;
    for (const auto &h : headers)
        n += h.first == name ? 1 : 0;
    return n;
}

namespace
{

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes in one pass: "%2541" gives "%41" and not "A", as a decoded byte is not looked at again.
// A NUL is refused whether it was sent raw or as "%00".
std::optional<QByteArray> percentBytes(QByteArrayView text)
{
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must exist before they are read. In "%4" the '%' is at 0 and the size is
            // 2, so 0 + 2 >= 2 refuses it; "%41" has size 3 and passes.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int hi = hexDigit(text[i + 1]);
            const int lo = hexDigit(text[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            out += char(hi * 16 + lo);
            i += 2;
        } else {
            out += c;
        }
    }
    if (out.contains('\0'))
        return std::nullopt;
    return out;
}

bool loopbackLiteral(const QByteArray &host)
{
    if (host == "localhost")
        return true;
    if (host.startsWith('[') && host.endsWith(']')) {
        in6_addr a6{};
        const QByteArray inner = host.mid(1, host.size() - 2);
        return inet_pton(AF_INET6, inner.constData(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
    }
    in_addr a4{};
    return inet_pton(AF_INET, host.constData(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

// host[:port] into its parts; false for anything that is not one.
bool splitHost(const QByteArray &value, QByteArray *host, QByteArray *port)
{
    // The host keeps its brackets: "[::1]:8080" gives "[::1]" and "8080". A bare "::1" is cut at
    // its first colon, which leaves an empty host and is refused.
    qsizetype end = 0;
    if (value.startsWith('[')) {
        end = value.indexOf(']');
        if (end < 0)
            return false;
        ++end;
    } else {
        end = value.indexOf(':');
        if (end < 0)
            end = value.size();
    }
    *host = value.left(end).toLower();
    const QByteArray rest = value.mid(end);
    if (host->isEmpty() || (!rest.isEmpty() && !rest.startsWith(':')))
        return false;
    *port = rest.mid(1);
    // A colon must be followed by one to five digits. That bounds the port at 99999, so the
    // toInt() in checkHost() cannot overflow.
    if (!rest.isEmpty() && (port->isEmpty() || port->size() > 5))
        return false;
    for (char c : *port)
        if (c < '0' || c > '9')
            return false;
    for (char c : *host)
        if (uchar(c) <= 0x20 || uchar(c) >= 0x7f || c == '/' || c == '@')
            return false;
    return true;
}

Decision refuse(int status, const QByteArray &message, bool close = true)
{
    Decision d;
    d.route = Decision::Refuse;
    d.status = status;
    d.message = message;
    d.close = close;
    return d;
}

} // namespace

std::optional<QString> percentDecode(QByteArrayView text)
{
    const auto bytes = percentBytes(text);
    if (!bytes)
        return std::nullopt;
    // Stateless, so that a UTF-8 sequence cut off at the end counts as an error instead of being
    // held back for a next call.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString s = utf8(*bytes);
    // The decoding runs while the line above builds the QString, so the error state can be read
    // only after it.
    if (utf8.hasError())
        return std::nullopt;
    return s;
}

// The first pair with this name settles the result: if its value is badly encoded, a later repeat
// is not tried. "token" without '=' counts as present with an empty value. Names are compared
// undecoded.
std::optional<QByteArray> queryValue(QByteArrayView query, QByteArrayView name)
{
    for (QByteArrayView pair : QByteArray(query.toByteArray()).split('&')) {
        const qsizetype eq = pair.indexOf('=');
        const QByteArrayView key = eq < 0 ? pair : pair.first(eq);
        if (key != name)
            continue;
        return percentBytes(eq < 0 ? QByteArrayView() : pair.sliced(eq + 1));
    }
    return std::nullopt;
}

std::optional<Target> parseTarget(QByteArrayView raw, QString *why)
{
    const auto bad = [&](const char *text) -> std::optional<Target> {
        *why = QString::fromLatin1(text);
        return std::nullopt;
    };
    for (char c : raw)
        if (uchar(c) <= 0x20 || uchar(c) >= 0x7f)
            return bad("the target holds a control character or a blank");
    Target out;
    QByteArray target = raw.toByteArray();
    if (target.size() > 7 && target.first(7).toLower() == "http://") {
        const qsizetype slash = target.indexOf('/', 7);
        const qsizetype mark = target.indexOf('?', 7);
        qsizetype end = slash < 0 ? target.size() : slash;
        if (mark >= 0 && mark < end)
            end = mark;
        out.authority = target.mid(7, end - 7);
        if (out.authority.isEmpty())
            return bad("the target names no host");
        target =
            end < target.size() && target[end] == '/' ? target.mid(end) : '/' + target.mid(end);
    } else if (!target.startsWith('/')) {
        return bad("the target must be a path");
    }
    // Split before decoding, so that a "%3F" in the path stays part of the path instead of
    // starting a query.
    const qsizetype q = target.indexOf('?');
    const QByteArray rawPath = q < 0 ? target : target.left(q);
    out.query = q < 0 ? QByteArray() : target.mid(q + 1);
    const auto path = percentDecode(rawPath);
    if (!path)
        return bad("the path is not percent-encoded UTF-8");
    out.path = *path;
    return out;
}

// One Host header is required even when an absolute target overrides its value. rule.port must be
// the port really served, not the 0 that asks for a free one.
HostCheck checkHost(const Request &request, const Target &target, const HostRule &rule)
{
    const int count = request.headerCount("host");
    if (count == 0)
        return HostCheck::Missing;
    if (count > 1)
        return HostCheck::Several;
    // An absolute target names the host itself, and the Host header yields.
    const QByteArray value =
        target.authority.isEmpty() ? request.header("host").trimmed() : target.authority;
    QByteArray host;
    QByteArray port;
    if (!splitHost(value, &host, &port))
        return HostCheck::Wrong;
    // A Host without a port passes. With 8080 served, "localhost:9090" is Wrong.
    if (!port.isEmpty() && port.toInt() != rule.port)
        return HostCheck::Wrong;
    if (rule.names.contains(QString::fromLatin1(host)))
        return HostCheck::Ok;
    if (rule.loopback)
        return loopbackLiteral(host) ? HostCheck::Ok : HostCheck::Wrong;
    // Beyond loopback a token is always asked for; a list narrows the names.
    return rule.names.isEmpty() ? HostCheck::Ok : HostCheck::Wrong;
}

// Browsers do not keep cookies apart by port, so the port has to be in the name.
QByteArray tokenCookieName(int port)
{
    return "quorvel_token_" + QByteArray::number(port);
}

// Compares the whole common length with no early return. Differing sizes set a bit that no later
// |= can clear, so a right prefix still fails. Two empty values are equal, so callers deal with an
// empty token beforehand.
bool sameSecret(QByteArrayView a, QByteArrayView b)
{
    unsigned diff = a.size() == b.size() ? 0 : 1;
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i)
        diff |= unsigned(uchar(a[i]) ^ uchar(b[i]));
    return diff == 0;
}

// Looks through all the headers until one proves the token; a wrong one does not end the search,
// so a stale Authorization beside a good cookie is still granted.
Access checkAccess(const Request &request, const QByteArray &token, const QByteArray &cookie)
{
    if (token.isEmpty())
        return Access::Open;
    for (const auto &h : request.headers) {
        if (h.first == "authorization") {
            const QByteArray v = h.second;
            if (v.size() > 7 && v.first(7).toLower() == "bearer " &&
                sameSecret(v.mid(7).trimmed(), token))
                return Access::Granted;
        } else if (h.first == "cookie") {
            for (const QByteArray &c : h.second.split(';')) {
                const QByteArray kv = c.trimmed();
                const qsizetype eq = kv.indexOf('=');
                // The value is all that follows the first '=', so a token that ends in "==" stays
                // whole.
                if (eq > 0 && kv.left(eq) == cookie && sameSecret(kv.mid(eq + 1), token))
                    return Access::Granted;
            }
        }
    }
    return Access::Refused;
}

bool workbookName(const QString &name)
{
    return !name.isEmpty() && !name.contains(u'/') && !name.contains(u'\\') &&
           !name.startsWith(u'.') && name.endsWith(QLatin1String(".xlsx"));
}

Decision decide(const Request &request, const ServerRules &rules)
{
    QString why;
    const auto target = parseTarget(request.target, &why);
    if (!target)
        return refuse(400, why.toUtf8() + '\n');
    switch (checkHost(request, *target, rules.host)) {
    case HostCheck::Missing:
        return refuse(400, "the request has no Host header\n");
    case HostCheck::Several:
        return refuse(400, "the request has more than one Host header\n");
    case HostCheck::Wrong:
        return refuse(421, "this server does not answer for that Host\n");
    case HostCheck::Ok:
        break;
    }
    const bool headOnly = request.method == "HEAD";
    if (request.method != "GET" && !headOnly) {
        Decision d = refuse(405, "only GET and HEAD\n");
        d.extra = {{"Allow", "GET, HEAD"}};
        return d;
    }
    if (request.headerCount("content-length") > 1)
        return refuse(400, "more than one Content-Length header\n");
    const QByteArray length = request.header("content-length");
    // A Content-Length of 0 is let through, as it announces no body. Transfer-Encoding is refused
    // whatever its value.
    if ((!length.isNull() && length.trimmed() != "0") ||
        !request.header("transfer-encoding").isNull())
        return refuse(400, "no request body is taken\n");

    const QByteArray cookie = tokenCookieName(rules.host.port);
    const HttpHeaders challenge = {{"WWW-Authenticate", "Bearer realm=\"quorvel-log\""}};
    // The page may carry the token once; it goes into a cookie, since the
    // browser's event stream cannot send a header, and out of the address bar.
    if (target->path == QLatin1String("/") && !rules.token.isEmpty()) {
        // Runs before checkAccess(), since a first visit has no cookie yet. A wrong token here is
        // refused even when the cookie is right. On other paths the parameter is ignored.
        if (const auto t = queryValue(target->query, "token")) {
            if (!sameSecret(*t, rules.token)) {
                Decision d = refuse(401, "wrong token\n");
                d.extra = challenge;
                return d;
            }
            Decision d;
            d.route = Decision::TokenLogin;
            d.status = 303;
            d.message = "see /\n";
            d.extra = {{"Location", "/"},
                       {"Set-Cookie", cookie + '=' + rules.token + "; Path=/; Max-Age=" +
                                          QByteArray::number(TokenCookieMaxAge) +
                                          "; HttpOnly; SameSite=Strict"}};
            d.headOnly = headOnly;
            return d;
        }
    }
    if (checkAccess(request, rules.token, cookie) == Access::Refused) {
        Decision d = refuse(
            401, "send Authorization: Bearer TOKEN, or open /?token=TOKEN once in a browser\n");
        d.extra = challenge;
        return d;
    }

    Decision d;
    d.headOnly = headOnly;
    const QString &path = target->path;
    static const struct {
        const char *path;
        Decision::Route route;
    } fixed[] = {
        {"/", Decision::Page},
        {"/page.js", Decision::Script},
        {"/page.css", Decision::Style},
        {"/chart.js", Decision::Chart},
        {"/favicon.ico", Decision::Icon},
        {"/favicon.png", Decision::Icon},
        {"/metrics", Decision::Metrics},
        {"/api/modules", Decision::Modules},
        {"/api/workbooks", Decision::Workbooks},
        {"/events", Decision::Events},
    };
    // Whole paths are compared, case included: "/metrics/" matches nothing here and ends in the
    // 404.
    for (const auto &f : fixed) {
        if (path == QLatin1String(f.path)) {
            d.route = f.route;
            return d;
        }
    }
    // The prefix is 11 characters long, and the rest is the name. It is checked after decoding, so
    // "/workbooks/a%2Fb.xlsx" shows its '/' to workbookName() and ends in the 404.
    if (path.startsWith(QLatin1String("/workbooks/")) && workbookName(path.mid(11))) {
        d.route = Decision::Workbook;
        d.name = path.mid(11);
        return d;
    }
    // The one refusal that leaves the connection open. It comes after the token check, so a caller
    // without access gets 401 for unknown paths too.
    d = refuse(404, "not found\n", false);
    return d;
}
