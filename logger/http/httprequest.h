#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>
#include <optional>

// The few parts of HTTP/1.1 the logger's server needs, as plain functions:
// reading a request head with a bound on its size, and deciding who may ask.

// Largest request head (request line and headers) taken; larger is refused.
inline constexpr int MaxRequestHead = 8192;

struct RequestHead {
    QByteArray method;
    QByteArray target; // as sent: /workbooks/%E5...?x=1
    QString path;      // percent-decoded, UTF-8
    QByteArray query;  // after '?', still encoded
    bool http10 = false;
    QList<QPair<QByteArray, QByteArray>> headers; // names in lower case

    QByteArray header(QByteArrayView name) const; // the first one; null when absent
    bool keepAlive() const;
};

struct HeadParse {
    enum Outcome {
        Incomplete, // wait for more bytes
        Complete,
        TooLarge, // 431
        Bad       // 400
    } outcome = Incomplete;
    RequestHead head;
    qsizetype used = 0; // bytes of the buffer the head took
    QString why;        // for Bad
};

// Reads a head from the start of buffer.
HeadParse parseRequestHead(QByteArrayView buffer);

// Strict percent-decoding into UTF-8: nullopt for a stray '%', a bad hex
// digit, a NUL or bytes that are not UTF-8.
std::optional<QString> percentDecode(QByteArrayView text);

// One value of a query (a=1&token=x), decoded; nullopt when absent or bad.
std::optional<QByteArray> queryValue(QByteArrayView query, QByteArrayView name);

// The name of the cookie that holds the token once the page has taken it.
inline constexpr char TokenCookie[] = "quorvel_token";

// How a request proves it may ask: "Authorization: Bearer", or the cookie.
enum class Access { Open, Granted, Refused };
// Open when no token is asked for.
Access checkAccess(const RequestHead &head, const QByteArray &token);

// Equal, in a time that does not tell how much of a guess was right.
bool sameSecret(QByteArrayView a, QByteArrayView b);
