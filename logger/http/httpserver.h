#pragma once

#include "logger/health.h"
#include "logger/http/httpconfig.h"
#include "logger/reading.h"

#include <QObject>
#include <QString>
#include <QThread>

class HttpWorker;

// The logger's page, event stream, metrics and API. Requests are served on a
// thread of its own, so that no client can delay polling: the bus cycle only
// hands over copies of what changed.
//
// A small server on QTcpServer rather than Qt HTTP Server: the 6.4 release
// in Debian 12 has no way to cap connections or header size, no idle
// timeout, and no access to a response's write buffer, so a stream client
// that stops reading could not be dropped.
class HttpServer : public QObject
{
    Q_OBJECT
public:
    struct Limits {
        int connections = 128;                    // more are answered 503 and closed
        int idleMs = 10000;                       // for a whole request head, or between requests
        qint64 streamBuffer = qint64(256) * 1024; // unsent event bytes before a client is dropped
    };

    // folder: where the logger writes its workbooks; the only files served.
    HttpServer(const HttpConfig &config, const QString &folder, QObject *parent = nullptr);
    HttpServer(const HttpConfig &config, const QString &folder, const Limits &limits,
               QObject *parent = nullptr);
    ~HttpServer() override;

    // Binds and starts serving. On failure *error says why. *warning, when
    // set, is worth a log line (the chart library is missing).
    bool start(QString *error, QString *warning);
    // Where it listens, with the port it took.
    QString url() const { return m_url; }

    // Copies for the server's thread; cheap, never waiting on a client.
    void setHealth(const BusHealth &health);
    void addReading(const LoggedReading &reading);
    // A workbook the logger saved; only one in its own folder is listed.
    void addWorkbook(const QString &path);

private:
    HttpConfig m_config;
    QString m_folder;
    Limits m_limits;
    QThread m_thread;
    HttpWorker *m_worker = nullptr;
    QString m_url;
};
