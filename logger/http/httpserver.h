#pragma once

#include "logger/core/health.h"
#include "logger/core/readingsink.h"
#include "logger/http/config/httpconfig.h"
#include "logger/reading/reading.h"
#include "recording/core/workerthread.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <mutex>
#include <optional>

class HttpWorker;
struct HttpDaemon;

// The logger's page, event stream, metrics and API, on libmicrohttpd: the
// library does the HTTP framing on a thread of its own, with its bounds on
// connections, time and memory; the routes, the token and the Host rule are
// ours (httprequest.h). While no page is open the bus cycle keeps the page
// state itself (the latest health, the trend as raw values), under its lock,
// and nothing else is done: /metrics and /api/modules read it when asked,
// and a page starts from a snapshot of it. While a stream client is there,
// the bus cycle hands over copies of what changed and a thread of ours
// ("http") turns them into events, written once for every stream client.
class HttpServer : public QObject, public ReadingSink
{
    Q_OBJECT
public:
    struct Limits {
        int connections = 128;                    // beyond: the oldest unfinished one goes
        int perClient = 32;                       // from one address, the same
        int idleSeconds = 10;                     // without progress, a connection closes
        qint64 streamBuffer = qint64(256) * 1024; // events a stream client may lag behind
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

    // With a stream client: kept until flush() (or a quarter of a second),
    // then handed to the server's thread together, one wake-up a bus cycle
    // whatever it read. Without one: into the page state at once.
    void setHealth(const BusHealth &health);
    void addReading(const LoggedReading &reading);
    void take(const LoggedReading &reading) override { addReading(reading); }
    bool wantsHealth() const override { return true; }
    void healthChanged(const BusHealth &health) override { setHealth(health); }
    void cycleEnded() override { flush(); }
    // The run being logged, as its readings name it.
    void setRun(const QString &run);
    // A line of the logger's log, for the page's latest events.
    void addEvent(const QDateTime &time, const QString &text);
    // A workbook the logger saved; the page lists the folder again.
    void addWorkbook(const QString &path);
    // The bus cycle is over: what it brought goes to the server's thread.
    void flush();

    struct Batch {
        QString run;
        std::optional<BusHealth> health;
        bool healthEvent = false; // the health is also told to stream clients
        QList<LoggedReading> readings;
        QList<QPair<QDateTime, QString>> events;
        QStringList workbooks;
    };

private:
    void handOverSoon();
    // Whether nothing need go through the server's thread: no stream client
    // and nothing handed over is waiting. Takes the state's lock, and keeps
    // it when true.
    bool keepDirect(std::unique_lock<std::mutex> &lock);

    HttpConfig m_config;
    QString m_folder;
    Limits m_limits;
    std::shared_ptr<HttpDaemon> m_daemon;
    std::unique_ptr<WorkerThread<HttpWorker>> m_worker;
    QString m_url;
    Batch m_batch;
    bool m_held = false;        // m_batch holds something to hand over
    QElapsedTimer m_healthSent; // the last health told to stream clients
    QTimer m_handOver;
};
