#include "logger/http/httpserver.h"

#include "logger/http/httprequest.h"
#include "logger/http/metrics.h"
#include "logger/http/pagestate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <memory>
#include <set>
#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace
{

constexpr char ChartLibrary[] = "/usr/share/javascript/chart.js/chart.min.js";
constexpr int CoalesceMs = 500;         // health events at most twice a second
constexpr int KeepAliveEveryMs = 15000; // a comment line keeps proxies from closing a stream
constexpr qint64 FileChunk = qint64(64) * 1024;
constexpr int RefusedLingerMs = 1000;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 303:
        return "See Other";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

using Headers = QList<QPair<QByteArray, QByteArray>>;

QByteArray responseHead(int status, const QByteArray &type, qint64 length, const Headers &extra,
                        bool close)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    if (!type.isEmpty())
        out += "Content-Type: " + type + "\r\n";
    if (length >= 0)
        out += "Content-Length: " + QByteArray::number(length) + "\r\n";
    out += "Cache-Control: no-store\r\n"
           "X-Content-Type-Options: nosniff\r\n"
           "X-Frame-Options: DENY\r\n"
           "Referrer-Policy: no-referrer\r\n";
    for (const auto &h : extra)
        out += h.first + ": " + h.second + "\r\n";
    if (close)
        out += "Connection: close\r\n";
    return out + "\r\n";
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// Everything that touches a socket; lives on the server's thread.
class HttpWorker : public QObject
{
public:
    HttpWorker(const HttpConfig &config, QString folder, const HttpServer::Limits &limits)
        : m_token(config.token), m_folder(std::move(folder)), m_limits(limits)
    {
    }
    ~HttpWorker() override
    {
        for (Conn *c : m_conns) {
            c->socket->disconnect(this);
            delete c->socket;
            delete c;
        }
        for (Conn *d : m_dead)
            delete d;
    }

    bool listen(const QString &host, int port, QString *error, int *boundPort, QString *warning);

    void setHealth(const BusHealth &health)
    {
        m_state.setHealth(health);
        m_healthDirty = true;
        if (!m_coalesce->isActive())
            m_coalesce->start();
    }
    void addReading(const LoggedReading &reading)
    {
        m_state.addReading(reading);
        broadcast(event("reading", readingJson(reading)));
    }
    void addWorkbook(const QString &name)
    {
        if (m_state.addWorkbook(name))
            broadcast(event("workbook", "{\"name\":" + jsonString(name) + '}'));
    }

private:
    struct Conn {
        QTcpSocket *socket = nullptr;
        QTimer timer; // the idle timeout; no progress in time closes it
        QByteArray in;
        bool streaming = false;
        bool closing = false;
        std::unique_ptr<QFile> file; // a workbook on its way out
        qint64 fileLeft = 0;
        bool keepAlive = true;
    };

    static QByteArray event(const char *name, const QByteArray &data)
    {
        return QByteArray("event: ") + name + "\ndata: " + data + "\n\n";
    }
    static QByteArray jsonString(const QString &s)
    {
        QByteArray out = "\"";
        for (QChar c : s) {
            if (c == u'"' || c == u'\\')
                out += '\\' + QString(c).toUtf8();
            else if (c.unicode() < 0x20)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QChar(u'0')).toUtf8();
            else
                out += QString(c).toUtf8();
        }
        return out + '"';
    }

    void onNewConnection();
    void onReadyRead(Conn *c);
    void handle(Conn *c, const RequestHead &head);
    void reply(Conn *c, int status, const QByteArray &type, const QByteArray &body,
               const RequestHead *head, const Headers &extra = {}, bool close = false);
    void startStream(Conn *c, bool headOnly);
    void startFile(Conn *c, const QString &name, bool headOnly);
    void sendMore(Conn *c);
    void finishResponse(Conn *c);
    void closeConn(Conn *c, bool abort);
    void remove(Conn *c);
    void broadcast(const QByteArray &bytes);
    void send(Conn *c, const QByteArray &bytes);

    QByteArray m_token;
    QString m_folder;
    HttpServer::Limits m_limits;
    QTcpServer *m_server = nullptr;
    QTimer *m_coalesce = nullptr;
    QTimer *m_keepAlive = nullptr;
    std::set<Conn *> m_conns;
    std::vector<Conn *> m_dead; // closed, freed on the next turn of the loop
    PageState m_state;
    bool m_healthDirty = false;
    QByteArray m_page, m_script, m_style, m_icon, m_chart;
};

bool HttpWorker::listen(const QString &host, int port, QString *error, int *boundPort,
                        QString *warning)
{
    m_page = readFile(QStringLiteral(":/http/page.html"));
    m_script = readFile(QStringLiteral(":/http/page.js"));
    m_style = readFile(QStringLiteral(":/http/page.css"));
    m_icon = readFile(QStringLiteral(":/http/favicon.png"));
    m_chart = readFile(QString::fromLatin1(ChartLibrary));
    if (m_chart.isEmpty())
        *warning = QStringLiteral("http: the page shows no trend charts: %1 is missing (package "
                                  "libjs-chart.js)")
                       .arg(QLatin1String(ChartLibrary));

    m_server = new QTcpServer(this);
    // The kernel's queue of connections not yet accepted; beyond it the
    // system refuses them.
    m_server->setMaxPendingConnections(64);
    if (!m_server->listen(QHostAddress(host), quint16(port))) {
        *error = m_server->errorString();
        return false;
    }
    *boundPort = m_server->serverPort();
    connect(m_server, &QTcpServer::newConnection, this, [this] { onNewConnection(); });

    m_coalesce = new QTimer(this);
    m_coalesce->setSingleShot(true);
    m_coalesce->setInterval(CoalesceMs);
    connect(m_coalesce, &QTimer::timeout, this, [this] {
        if (!m_healthDirty)
            return;
        m_healthDirty = false;
        broadcast(event("health", healthJson(m_state.health())));
    });
    m_keepAlive = new QTimer(this);
    m_keepAlive->setInterval(KeepAliveEveryMs);
    connect(m_keepAlive, &QTimer::timeout, this, [this] { broadcast(": keep-alive\n\n"); });
    m_keepAlive->start();
    return true;
}

void HttpWorker::onNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        if (int(m_conns.size()) >= m_limits.connections) {
            // Told, then closed; a client that does not even read that is cut off.
            socket->write(
                responseHead(503, "text/plain; charset=utf-8", 22, {{"Retry-After", "5"}}, true) +
                "too many connections\r\n");
            socket->disconnectFromHost();
            QTimer::singleShot(RefusedLingerMs, socket, [socket] { socket->abort(); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            continue;
        }
        auto *c = new Conn;
        c->socket = socket;
        // Answers and events are written whole; waiting to fill a segment
        // only delays them.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_conns.insert(c);
        c->timer.setSingleShot(true);
        c->timer.setInterval(m_limits.idleMs);
        connect(&c->timer, &QTimer::timeout, this, [this, c] { closeConn(c, true); });
        connect(socket, &QTcpSocket::readyRead, this, [this, c] { onReadyRead(c); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, c] {
            if (c->file) {
                c->timer.start(); // progress: the client reads
                sendMore(c);
            }
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, c] { remove(c); });
        connect(socket, &QTcpSocket::errorOccurred, this, [this, c] {
            if (c->socket->state() == QAbstractSocket::UnconnectedState)
                remove(c);
        });
        c->timer.start();
    }
}

void HttpWorker::onReadyRead(Conn *c)
{
    const QByteArray bytes = c->socket->readAll();
    if (c->streaming || c->closing)
        return; // what a stream client sends is not read
    c->in += bytes;
    if (c->file) {
        // The next request waits for the file to be out; it is bounded as
        // a head is.
        if (c->in.size() > MaxRequestHead)
            closeConn(c, true);
        return;
    }
    while (!c->in.isEmpty() && !c->streaming && !c->closing && !c->file) {
        const HeadParse p = parseRequestHead(c->in);
        if (p.outcome == HeadParse::Incomplete)
            return;
        if (p.outcome == HeadParse::TooLarge) {
            reply(c, 431, "text/plain; charset=utf-8",
                  "request head larger than " + QByteArray::number(MaxRequestHead) + " bytes\n",
                  nullptr, {}, true);
            return;
        }
        if (p.outcome == HeadParse::Bad) {
            reply(c, 400, "text/plain; charset=utf-8", p.why.toUtf8() + '\n', nullptr, {}, true);
            return;
        }
        c->in.remove(0, p.used);
        handle(c, p.head);
    }
}

void HttpWorker::handle(Conn *c, const RequestHead &head)
{
    const bool headOnly = head.method == "HEAD";
    if (head.method != "GET" && !headOnly) {
        reply(c, 405, "text/plain; charset=utf-8", "only GET and HEAD\n", &head,
              {{"Allow", "GET, HEAD"}}, true);
        return;
    }
    const QByteArray length = head.header("content-length");
    if ((!length.isEmpty() && length != "0") || !head.header("transfer-encoding").isNull()) {
        reply(c, 400, "text/plain; charset=utf-8", "no request body is taken\n", &head, {}, true);
        return;
    }
    c->keepAlive = head.keepAlive();

    // The page may carry the token once; it goes into a cookie, since the
    // browser's event stream cannot send a header, and out of the address bar.
    if (head.path == QLatin1String("/") && !m_token.isEmpty()) {
        if (const auto t = queryValue(head.query, "token")) {
            if (!sameSecret(*t, m_token)) {
                reply(c, 401, "text/plain; charset=utf-8", "wrong token\n", &head,
                      {{"WWW-Authenticate", "Bearer realm=\"quorvel-log\""}});
                return;
            }
            reply(c, 303, "text/plain; charset=utf-8", "see /\n", &head,
                  {{"Location", "/"},
                   {"Set-Cookie", QByteArray(TokenCookie) + '=' + m_token +
                                      "; Path=/; HttpOnly; SameSite=Strict"}});
            return;
        }
    }
    if (checkAccess(head, m_token) == Access::Refused) {
        reply(c, 401, "text/plain; charset=utf-8",
              "send Authorization: Bearer TOKEN, or open /?token=TOKEN once in a browser\n", &head,
              {{"WWW-Authenticate", "Bearer realm=\"quorvel-log\""}});
        return;
    }

    const QString &path = head.path;
    const QByteArray text = "text/plain; charset=utf-8";
    if (path == QLatin1String("/")) {
        reply(c, 200, "text/html; charset=utf-8", m_page, &head,
              {{"Content-Security-Policy",
                "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'"}});
    } else if (path == QLatin1String("/page.js")) {
        reply(c, 200, "text/javascript; charset=utf-8", m_script, &head);
    } else if (path == QLatin1String("/page.css")) {
        reply(c, 200, "text/css; charset=utf-8", m_style, &head);
    } else if (path == QLatin1String("/chart.js")) {
        if (m_chart.isEmpty())
            reply(c, 404, text, "the chart library is not installed (libjs-chart.js)\n", &head);
        else
            reply(c, 200, "text/javascript; charset=utf-8", m_chart, &head);
    } else if (path == QLatin1String("/favicon.ico") || path == QLatin1String("/favicon.png")) {
        reply(c, 200, "image/png", m_icon, &head);
    } else if (path == QLatin1String("/metrics")) {
        reply(c, 200, MetricsContentType, metricsText(m_state.health()), &head);
    } else if (path == QLatin1String("/api/modules")) {
        reply(c, 200, "application/json", healthJson(m_state.health()) + '\n', &head);
    } else if (path == QLatin1String("/events")) {
        startStream(c, headOnly);
    } else if (path.startsWith(QLatin1String("/workbooks/")) && m_state.hasWorkbook(path.mid(11))) {
        startFile(c, path.mid(11), headOnly);
    } else {
        reply(c, 404, text, "not found\n", &head);
    }
}

void HttpWorker::reply(Conn *c, int status, const QByteArray &type, const QByteArray &body,
                       const RequestHead *head, const Headers &extra, bool close)
{
    close = close || !c->keepAlive || !head;
    QByteArray out = responseHead(status, type, body.size(), extra, close);
    if (!head || head->method != "HEAD")
        out += body;
    send(c, out);
    if (close)
        closeConn(c, false);
    else
        c->timer.start();
}

void HttpWorker::startStream(Conn *c, bool headOnly)
{
    QByteArray out = responseHead(200, "text/event-stream; charset=utf-8", -1, {}, headOnly);
    if (headOnly) {
        send(c, out);
        closeConn(c, false);
        return;
    }
    c->streaming = true;
    c->timer.stop();
    // A small kernel buffer, so that a client that stops reading shows in
    // the socket's own buffer soon.
    c->socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 64 * 1024);
    out += "retry: 2000\n\n" + event("snapshot", m_state.snapshotJson());
    send(c, out);
}

void HttpWorker::startFile(Conn *c, const QString &name, bool headOnly)
{
    auto file = std::make_unique<QFile>(QDir(m_folder).filePath(name));
    if (!file->open(QIODevice::ReadOnly)) {
        reply(c, 404, "text/plain; charset=utf-8", "the workbook is gone\n", nullptr);
        return;
    }
    const QByteArray encoded = QUrl::toPercentEncoding(name);
    QByteArray out = responseHead(
        200, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", file->size(),
        {{"Content-Disposition", "attachment; filename*=UTF-8''" + encoded}}, !c->keepAlive);
    send(c, out);
    if (headOnly) {
        finishResponse(c);
        return;
    }
    c->fileLeft = file->size();
    c->file = std::move(file);
    c->timer.start();
    sendMore(c);
}

void HttpWorker::sendMore(Conn *c)
{
    while (c->file && c->socket->bytesToWrite() < FileChunk) {
        const QByteArray chunk = c->file->read(std::min(FileChunk, c->fileLeft));
        if (chunk.isEmpty()) {
            // Shorter than it said: the only honest end is to close.
            c->file.reset();
            closeConn(c, true);
            return;
        }
        c->fileLeft -= chunk.size();
        c->socket->write(chunk);
        if (c->fileLeft <= 0) {
            c->file.reset();
            finishResponse(c);
        }
    }
}

void HttpWorker::finishResponse(Conn *c)
{
    if (!c->keepAlive) {
        closeConn(c, false);
        return;
    }
    c->timer.start();
    // A request that came in meanwhile is answered now.
    if (!c->in.isEmpty())
        QTimer::singleShot(0, this, [this, c] {
            if (m_conns.count(c))
                onReadyRead(c);
        });
}

void HttpWorker::send(Conn *c, const QByteArray &bytes)
{
    if (c->closing)
        return;
    if (c->streaming && c->socket->bytesToWrite() + bytes.size() > m_limits.streamBuffer) {
        // It stopped reading: drop it rather than hold its events.
        closeConn(c, true);
        return;
    }
    c->socket->write(bytes);
}

void HttpWorker::broadcast(const QByteArray &bytes)
{
    // send() may close (and so remove) a connection.
    std::vector<Conn *> streams;
    for (Conn *c : m_conns)
        if (c->streaming && !c->closing)
            streams.push_back(c);
    for (Conn *c : streams)
        if (m_conns.count(c))
            send(c, bytes);
}

void HttpWorker::closeConn(Conn *c, bool abort)
{
    if (!m_conns.count(c))
        return;
    if (abort || c->socket->bytesToWrite() == 0) {
        c->closing = true;
        if (abort && c->socket->socketDescriptor() >= 0) {
            // A reset, not a FIN queued behind data nobody reads: the
            // kernel frees the connection's buffers at once.
            const linger now{1, 0};
#ifdef Q_OS_WIN
            setsockopt(SOCKET(c->socket->socketDescriptor()), SOL_SOCKET, SO_LINGER,
                       reinterpret_cast<const char *>(&now), sizeof now);
#else
            setsockopt(int(c->socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now);
#endif
        }
        c->socket->abort();
        remove(c);
        return;
    }
    c->closing = true;
    c->streaming = false;
    // Sent out first; a client that does not read it is cut off by the timer.
    c->timer.start();
    c->socket->disconnectFromHost();
}

void HttpWorker::remove(Conn *c)
{
    if (!m_conns.erase(c))
        return;
    c->timer.stop();
    c->socket->disconnect(this);
    c->socket->deleteLater();
    // The slots of c may be on the stack: free it once they are done.
    m_dead.push_back(c);
    if (m_dead.size() == 1)
        QTimer::singleShot(0, this, [this] {
            for (Conn *d : m_dead)
                delete d;
            m_dead.clear();
        });
}

HttpServer::HttpServer(const HttpConfig &config, const QString &folder, QObject *parent)
    : HttpServer(config, folder, Limits(), parent)
{
}

HttpServer::HttpServer(const HttpConfig &config, const QString &folder, const Limits &limits,
                       QObject *parent)
    : QObject(parent), m_config(config), m_folder(QDir(folder).absolutePath()), m_limits(limits)
{
    m_thread.setObjectName(QStringLiteral("http"));
}

HttpServer::~HttpServer()
{
    if (m_worker) {
        connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
        m_thread.quit();
        m_thread.wait();
    }
}

bool HttpServer::start(QString *error, QString *warning)
{
    m_worker = new HttpWorker(m_config, m_folder, m_limits);
    m_worker->moveToThread(&m_thread);
    m_thread.start();
    bool ok = false;
    int port = 0;
    const ListenAddress listen = *m_config.listen;
    QMetaObject::invokeMethod(
        m_worker, [&] { ok = m_worker->listen(listen.host, listen.port, error, &port, warning); },
        Qt::BlockingQueuedConnection);
    if (!ok) {
        *error = QStringLiteral("cannot serve HTTP on %1: %2")
                     .arg(listenUrl(listen.host, listen.port), *error);
        return false;
    }
    m_url = listenUrl(listen.host, port);
    return true;
}

void HttpServer::setHealth(const BusHealth &health)
{
    QMetaObject::invokeMethod(m_worker, [w = m_worker, health] { w->setHealth(health); });
}

void HttpServer::addReading(const LoggedReading &reading)
{
    QMetaObject::invokeMethod(m_worker, [w = m_worker, reading] { w->addReading(reading); });
}

void HttpServer::addWorkbook(const QString &path)
{
    const QFileInfo info(path);
    if (info.absolutePath() != m_folder)
        return;
    QMetaObject::invokeMethod(m_worker,
                              [w = m_worker, name = info.fileName()] { w->addWorkbook(name); });
}
