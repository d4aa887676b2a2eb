#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

// What the logger needs to serve its page, metrics and API: parsed from its
// options and checked before anything opens. Qt Core only, so that the
// option parser can use it.

struct ListenAddress {
    QString host; // an IP address: 127.0.0.1, ::1, 0.0.0.0
    int port = 0; // 0: any free port, said in the start line
    bool loopback = false;
};

// ADDR:PORT: 127.0.0.1:8080, localhost:8080, [::1]:8080, 0.0.0.0:8080. Only
// IP addresses and "localhost": a name that resolves elsewhere could make a
// public listener look like a loopback one.
std::optional<ListenAddress> parseListenAddress(const QString &text, QString *error);

// Shortest token a file may hold.
inline constexpr int MinTokenLength = 16;

struct HttpConfig {
    std::optional<ListenAddress> listen; // off unless --http is given
    QString tokenFile;
    QByteArray token;  // never printed; empty: no token asked for
    QStringList hosts; // --http-host: the names a request's Host may give
    bool enabled() const { return listen.has_value(); }
};

// The options as a section of --help.
QString httpHelpText();

// Takes one option and its value. On a refusal error names the option.
bool applyHttpOption(HttpConfig &config, const QString &name, const QString &value, QString *error);

// Once every option is in: reads the token and checks that a listener
// beyond loopback has one.
bool finishHttpConfig(HttpConfig &config, QString *error);

// The token from a file's first line, blanks around it dropped; nullopt and
// a reason when it is missing, short or holds characters a cookie cannot.
std::optional<QByteArray> tokenFromFile(const QByteArray &content, QString *error);

// http://127.0.0.1:8080/ or http://[::1]:8080/
QString listenUrl(const QString &host, int port);
