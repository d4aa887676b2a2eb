/*
 * Parses request heads out of a growing byte buffer and decides whether a request may be answered.
 * parseRequestHead() works on whatever has arrived so far: it asks for more bytes, refuses, or
 * hands back the head with the number of bytes it used, so that the caller can drop them and parse
 * the next. The percent decoders serve the path and the query, and checkAccess() weighs the parsed
 * headers against the token. No state is kept between calls.
 */
#include "logger/http/httprequest.h"

#include <QStringDecoder>

// Names are stored in lower case and compared byte by byte, so name must be lower case too.
QByteArray RequestHead::header(QByteArrayView name) const
{
    for (const auto &h : headers)
        if (h.first == name)
            return h.second;
    return QByteArray();
}

// Without a Connection header an HTTP/1.1 connection stays open and an HTTP/1.0 one closes.
bool RequestHead::keepAlive() const
{
    const QByteArray c = header("connection").toLower();
    if (http10)
        return c.contains("keep-alive");
    return !c.contains("close");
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

bool tokenByte(char c)
{
    // RFC 9110 tchar
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

std::optional<QByteArray> percentBytes(QByteArrayView text, bool plusIsSpace)
{
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size())
                return std::nullopt;
            const int hi = hexDigit(text[i + 1]);
            const int lo = hexDigit(text[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            // For "%E5" this is 14 * 16 + 5 = 229; the loop then skips both digits.
            out += char(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    if (out.contains('\0'))
        return std::nullopt;
    return out;
}

} // namespace

std::optional<QString> percentDecode(QByteArrayView text)
{
    const auto bytes = percentBytes(text, false);
    if (!bytes)
        return std::nullopt;
    // Stateless makes a sequence cut off at the end an error instead of something to finish in a
    // later call.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString s = utf8(*bytes);
    if (utf8.hasError())
        return std::nullopt;
    return s;
}

// The first pair with the name decides, even when its value is bad and a later one is not. '+'
// means a blank here, so a literal one must come as %2B.
std::optional<QByteArray> queryValue(QByteArrayView query, QByteArrayView name)
{
    for (QByteArrayView pair : QByteArray(query.toByteArray()).split('&')) {
        const qsizetype eq = pair.indexOf('=');
        const QByteArrayView key = eq < 0 ? pair : pair.first(eq);
        if (key != name)
            continue;
        return percentBytes(eq < 0 ? QByteArrayView() : pair.sliced(eq + 1), true);
    }
    return std::nullopt;
}

HeadParse parseRequestHead(QByteArrayView buffer)
{
    HeadParse out;
    const auto bad = [&](const char *why) {
        out.outcome = HeadParse::Bad;
        out.why = QString::fromLatin1(why);
        return out;
    };
    // Blank lines before a request are allowed (RFC 9112 2.2).
    qsizetype start = 0;
    while (start + 1 < buffer.size() && buffer[start] == '\r' && buffer[start + 1] == '\n')
        start += 2;
    const qsizetype end = QByteArrayView(buffer).indexOf("\r\n\r\n", start);
    // Without an end the head may still grow, up to 8192 bytes; one more and it is refused, which
    // bounds what the caller buffers.
    if (end < 0) {
        out.outcome = buffer.size() > MaxRequestHead ? HeadParse::TooLarge : HeadParse::Incomplete;
        return out;
    }
    if (end + 4 > MaxRequestHead) {
        out.outcome = HeadParse::TooLarge;
        return out;
    }
    out.used = end + 4;
    // The closing CR LF CR LF is cut off here, so the last line has no CR while the lines before
    // it must have one.
    const QList<QByteArray> lines = buffer.sliced(start, end - start).toByteArray().split('\n');
    QByteArray requestLine = lines[0];
    if (!requestLine.endsWith('\r') && lines.size() > 1)
        return bad("a line does not end in CR LF");
    requestLine.chop(lines.size() > 1 ? 1 : 0);
    const QList<QByteArray> parts = requestLine.split(' ');
    if (parts.size() != 3 || parts[0].isEmpty() || parts[1].isEmpty())
        return bad("the request line is not METHOD TARGET VERSION");
    for (char c : parts[0])
        if (!tokenByte(c))
            return bad("the method is not a token");
    if (parts[2] == "HTTP/1.0")
        out.head.http10 = true;
    else if (parts[2] != "HTTP/1.1")
        return bad("only HTTP/1.0 and HTTP/1.1 are spoken");
    out.head.method = parts[0];
    out.head.target = parts[1];
    for (char c : out.head.target)
        if (uchar(c) <= 0x20 || uchar(c) >= 0x7f)
            return bad("the target holds a control character or a blank");
    if (!out.head.target.startsWith('/'))
        return bad("the target must be a path");

    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (!line.endsWith('\r') && i + 1 < lines.size())
            return bad("a line does not end in CR LF");
        if (line.endsWith('\r'))
            line.chop(1);
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return bad("a header line has no name");
        // A blank before the colon stays in the name, which then fails as a token.
        const QByteArray name = line.left(colon).toLower();
        for (char c : name)
            if (!tokenByte(c))
                return bad("a header name is not a token");
        out.head.headers.append({name, line.mid(colon + 1).trimmed()});
    }

    // Split before decoding, so that an encoded '?' stays in the path: "/a%3Fb?x=1" gives the path
    // "/a?b" and the query "x=1".
    const qsizetype q = out.head.target.indexOf('?');
    const QByteArray rawPath = q < 0 ? out.head.target : out.head.target.left(q);
    out.head.query = q < 0 ? QByteArray() : out.head.target.mid(q + 1);
    const auto path = percentDecode(rawPath);
    if (!path)
        return bad("the path is not percent-encoded UTF-8");
    out.head.path = *path;
    out.outcome = HeadParse::Complete;
    return out;
}

bool sameSecret(QByteArrayView a, QByteArrayView b)
{
    // Differences are gathered instead of ending the loop: "abc" and "abd" leave 'c' ^ 'd' = 7.
    // Unequal lengths set a bit at the start that no later step clears.
    unsigned diff = a.size() == b.size() ? 0 : 1;
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i)
        diff |= unsigned(uchar(a[i]) ^ uchar(b[i]));
    return diff == 0;
}

// One wrong credential does not refuse the request; the remaining headers and cookies are still
// tried.
Access checkAccess(const RequestHead &head, const QByteArray &token)
{
    if (token.isEmpty())
        return Access::Open;
    for (const auto &h : head.headers) {
        if (h.first == "authorization") {
            const QByteArray v = h.second;
            if (v.size() > 7 && v.first(7).toLower() == "bearer " &&
                sameSecret(v.mid(7).trimmed(), token))
                return Access::Granted;
        } else if (h.first == "cookie") {
            for (const QByteArray &c : h.second.split(';')) {
                const QByteArray kv = c.trimmed();
                const qsizetype eq = kv.indexOf('=');
                if (eq > 0 && kv.left(eq) == TokenCookie && sameSecret(kv.mid(eq + 1), token))
                    return Access::Granted;
            }
        }
    }
    return Access::Refused;
}
