/*
 * Turns the command-line options of the HTTP server into a checked HttpConfig, without opening a
 * socket. applyHttpOption() takes the options one at a time, in any order, so it can judge only
 * the option at hand. finishHttpConfig() has to run once after the last of them: it reads the
 * token file and enforces the rules that span several options. The parsers below them give a bare
 * reason on failure, and these two wrap it in a message that names the option.
 */
#include "logger/http/config/httpconfig.h"

#include "options/optiontable.h"

#ifdef Q_OS_WIN
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace
{

// The set leaves out blanks, quotes and ';', so decide() can write a token into Set-Cookie as it
// stands, and checkAccess() can split a Cookie header at ';' without cutting a token in two.
bool tokenChar(char c)
{
    // What a cookie value and a Bearer token may both hold unquoted.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

} // namespace

// Cuts the text into host and port, then lets inet_pton() judge the host, so no name is ever
// looked up. error must point to a string: each refusal writes it, and success leaves it alone.
std::optional<ListenAddress> parseListenAddress(const QString &text, QString *error)
{
    const auto fail = [&](const QString &why) -> std::optional<ListenAddress> {
        *error = why;
        return std::nullopt;
    };
    const QString expected = QStringLiteral("expected ADDR:PORT such as 127.0.0.1:8080, "
                                            "[::1]:8080 or 0.0.0.0:8080");
    QString host;
    QString port;
    // In "[::1]:8080" the "]:" is found at 4, so the host is the 3 characters from 1, "::1", and
    // the port starts at 6. The brackets are dropped here; listenUrl() puts them back.
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(QStringLiteral("]:"));
        if (close < 0)
            return fail(expected);
        host = text.mid(1, close - 1);
        port = text.mid(close + 2);
    } else {
        // Without brackets exactly one colon is accepted. "::1:8080" is refused, since its port
        // could not be told from the last group of the address.
        const qsizetype colon = text.lastIndexOf(u':');
        if (colon < 0 || text.indexOf(u':') != colon)
            return fail(expected);
        host = text.left(colon);
        port = text.mid(colon + 1);
    }
    // At most five digits, no sign or blanks.
    const auto n = port.size() <= 5 ? wholeNumber(port, 65535) : std::nullopt;
    if (!n)
        return fail(QStringLiteral("'%1' is not a port number 0..65535").arg(port));

    ListenAddress out;
    out.port = int(*n);
    // Replaced before the checks below, which take only IP literals. The match is case-sensitive,
    // so "Localhost" is refused.
    if (host == QLatin1String("localhost"))
        host = QStringLiteral("127.0.0.1");
    const QByteArray h = host.toLatin1();
    if (in_addr a4{}; !host.contains(u':') && inet_pton(AF_INET, h.constData(), &a4) == 1) {
        out.loopback = (ntohl(a4.s_addr) >> 24) == 127;
    } else if (in6_addr a6{}; host.contains(u':') && inet_pton(AF_INET6, h.constData(), &a6) == 1) {
        out.loopback = IN6_IS_ADDR_LOOPBACK(&a6);
    } else {
        return fail(QStringLiteral("'%1' is not an IP address or localhost").arg(host));
    }
    out.host = host;
    return out;
}

std::optional<QByteArray> tokenFromFile(const QByteArray &content, QString *error)
{
    const qsizetype nl = content.indexOf('\n');
    // Trimming also drops the '\r' of a file with Windows line ends, which tokenChar() would
    // refuse.
    const QByteArray token = (nl < 0 ? content : content.left(nl)).trimmed();
    if (token.isEmpty()) {
        *error = QStringLiteral("its first line is empty");
        return std::nullopt;
    }
    if (token.size() < MinTokenLength) {
        *error = QStringLiteral("the token on its first line is shorter than %1 characters")
                     .arg(MinTokenLength);
        return std::nullopt;
    }
    for (char c : token) {
        if (!tokenChar(c)) {
            *error = QStringLiteral("the token may hold only letters, digits and - . _ ~ + / =");
            return std::nullopt;
        }
    }
    return token;
}

QString httpHelpText()
{
    return QStringLiteral(
        "\nA live page, Prometheus metrics and a JSON API over HTTP:\n"
        "  --http ADDR:PORT    serve on ADDR:PORT, such as 127.0.0.1:8080 or\n"
        "                      0.0.0.0:8080; port 0 takes a free one (default: off)\n"
        "  --http-token-file FILE\n"
        "                      file whose first line is the token every request\n"
        "                      must carry (Authorization: Bearer TOKEN); needed\n"
        "                      on any address but loopback (default: none)\n"
        "  --http-host NAME    a name the page is reached by (the Host a request\n"
        "                      gives, such as bench-3.lab); repeat for more; on\n"
        "                      loopback localhost, 127.0.0.1 and [::1] always\n"
        "                      (default: any name, with the token)\n"
        "Paths: / (the page), /events, /metrics, /api/modules (see the machine\n"
        "interfaces below).\n");
}

// A name other than --http-host and --http is taken as --http-token-file, so the caller must pass
// only these three. Given again, --http and the token file replace the earlier value, while
// --http-host adds to the list.
bool applyHttpOption(HttpConfig &config, const QString &name, const QString &value, QString *error)
{
    if (value.isEmpty()) {
        *error = QStringLiteral("option %1 needs %2")
                     .arg(name, name == QLatin1String("--http")        ? QStringLiteral("ADDR:PORT")
                                : name == QLatin1String("--http-host") ? QStringLiteral("a name")
                                                                       : QStringLiteral("a file"));
        return false;
    }
    // Stored in lower case because splitHost() lowers the request's host before checkHost() looks
    // it up here.
    if (name == QLatin1String("--http-host")) {
        // A host name or an address literal as a Host header carries it.
        const QString v = value.trimmed().toLower();
        for (QChar c : v) {
            if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != u'.' && c != u'-' &&
                c != u'[' && c != u']' && c != u':') {
                *error = QStringLiteral("invalid value '%1' for --http-host: expected a host "
                                        "name such as bench-3.lab, without a port")
                             .arg(value);
                return false;
            }
        }
        // "bench-3.lab:8080" passes the loop above and is refused here. checkHost() looks names up
        // with the port already cut off, so such an entry could never match.
        if (v.contains(u':') && !v.startsWith(u'[')) {
            *error = QStringLiteral("invalid value '%1' for --http-host: expected a host name "
                                    "such as bench-3.lab, without a port")
                         .arg(value);
            return false;
        }
        config.hosts.append(v);
        return true;
    }
    if (name == QLatin1String("--http")) {
        QString why;
        const auto listen = parseListenAddress(value.trimmed(), &why);
        if (!listen) {
            *error = QStringLiteral("invalid value '%1' for --http: %2").arg(value, why);
            return false;
        }
        config.listen = listen;
    } else {
        config.tokenFile = value;
    }
    return true;
}

bool finishHttpConfig(HttpConfig &config, QString *error)
{
    if (!config.tokenFile.isEmpty()) {
        if (!config.enabled()) {
            *error = QStringLiteral("option --http-token-file needs --http");
            return false;
        }
        // A FIFO or a device given by mistake is refused, not waited on.
        QString why;
        const auto content = readSmallFile(config.tokenFile, 4096, &why);
        if (!content) {
            *error = QStringLiteral("cannot read the file '%1' given to --http-token-file: %2")
                         .arg(config.tokenFile, why);
            return false;
        }
        const auto token = tokenFromFile(*content, &why);
        if (!token) {
            *error = QStringLiteral("the file '%1' given to --http-token-file: %2")
                         .arg(config.tokenFile, why);
            return false;
        }
        config.token = *token;
    }
    if (!config.hosts.isEmpty() && !config.enabled()) {
        *error = QStringLiteral("option --http-host needs --http");
        return false;
    }
    // Has to come after the token file is read, since config.token is filled only there. On
    // loopback the token stays optional, but one that was given is kept and asked for.
    if (config.enabled() && !config.listen->loopback && config.token.isEmpty()) {
        *error = QStringLiteral("option --http on %1, which is not a loopback address, needs "
                                "--http-token-file FILE")
                     .arg(config.listen->host);
        return false;
    }
    return true;
}

QString listenUrl(const QString &host, int port)
{
    return host.contains(u':') ? QStringLiteral("http://[%1]:%2/").arg(host).arg(port)
                               : QStringLiteral("http://%1:%2/").arg(host).arg(port);
}
