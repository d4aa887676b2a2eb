#include "logger/http/httpserver.h"

#include "logger/http/core/httprequest.h"
#include "logger/http/core/metrics.h"
#include "logger/http/core/pagestate.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <sys/stat.h>
#include <vector>
#ifdef Q_OS_WIN
#include <io.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <microhttpd.h>

namespace
{

constexpr char ChartLibrary[] = "/usr/share/javascript/chart.js/chart.min.js";
constexpr int CoalesceMs = 500; // health events at most twice a second
// At the latest, when no bus cycle ends. Longer than a cycle of a full bus
// at 500 ms, so that what comes after one cycle's end (its health) waits
// for the next and a stream client is woken once a cycle.
constexpr int HandOverMs = 750;
constexpr int KeepAliveEveryMs = 15000; // a comment line keeps proxies from closing a stream
constexpr size_t ConnectionMemory = size_t(32) * 1024; // a request head and the send buffer
constexpr int HeadroomConnections = 64;                // closed ones not yet reaped by the library
constexpr char TextType[] = "text/plain; charset=utf-8";
constexpr char PagePolicy[] = "default-src 'none'; script-src 'self'; style-src 'self'; "
                              "img-src 'self'; connect-src 'self'; frame-ancestors 'none'; "
                              "base-uri 'none'";

QByteArray readResource(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray sseEvent(const char *name, const QByteArray &data)
{
    return QByteArray("event: ") + name + "\ndata: " + data + "\n\n";
}

void addCommonHeaders(MHD_Response *r)
{
    MHD_add_response_header(r, "Cache-Control", "no-store");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "X-Frame-Options", "DENY");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
}

MHD_Response *bufferResponse(const QByteArray &body, const char *type)
{
    MHD_Response *r = MHD_create_response_from_buffer(
        size_t(body.size()), const_cast<char *>(body.constData()), MHD_RESPMEM_MUST_COPY);
    if (type)
        MHD_add_response_header(r, "Content-Type", type);
    addCommonHeaders(r);
    return r;
}

// Who a connection comes from: the address without the port.
QByteArray clientKey(const sockaddr *addr)
{
    if (!addr)
        return QByteArray();
    if (addr->sa_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(addr);
        return QByteArray(reinterpret_cast<const char *>(&a->sin_addr), sizeof a->sin_addr);
    }
    if (addr->sa_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(addr);
        return QByteArray(reinterpret_cast<const char *>(&a->sin6_addr), sizeof a->sin6_addr);
    }
    return QByteArray();
}

#ifdef Q_OS_WIN
void closeSocket(MHD_socket s)
{
    ::closesocket(s);
}
void shutdownSocket(MHD_socket s)
{
    ::shutdown(s, SD_BOTH);
}
int openWorkbook(const QString &path)
{
    // No links here either; nothing on a folder of workbooks blocks an open.
    if (QFileInfo(path).isSymLink())
        return -1;
    return ::_wopen(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                    _O_RDONLY | _O_BINARY);
}
QString socketError()
{
    return QStringLiteral("socket error %1").arg(WSAGetLastError());
}
#else
void closeSocket(MHD_socket s)
{
    ::close(s);
}
void shutdownSocket(MHD_socket s)
{
    ::shutdown(s, SHUT_RDWR);
}
int openWorkbook(const QString &path)
{
    return ::open(QFile::encodeName(path).constData(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}
QString socketError()
{
    return QString::fromLocal8Bit(strerror(errno));
}
#endif

// A listening socket on addr, or MHD_INVALID_SOCKET and *error says why.
MHD_socket openListener(const sockaddr *addr, socklen_t length, QString *error)
{
    const MHD_socket s = ::socket(addr->sa_family, SOCK_STREAM, 0);
    const int on = 1;
    if (s == MHD_INVALID_SOCKET ||
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&on), sizeof on) !=
            0 ||
        ::bind(s, addr, length) != 0 || ::listen(s, 64) != 0) {
        *error = socketError();
        if (s != MHD_INVALID_SOCKET)
            closeSocket(s);
        return MHD_INVALID_SOCKET;
    }
#ifndef Q_OS_WIN
    ::fcntl(s, F_SETFD, FD_CLOEXEC);
#endif
    return s;
}

} // namespace

// What the library's thread and ours share. The event log holds the events
// of the last while once for every stream client; each client keeps only
// its place in it, so a client that stops reading costs no memory, and one
// that falls behind by more than the log holds is dropped.
struct HttpDaemon {
    struct Stream {
        HttpDaemon *daemon = nullptr;
        MHD_Connection *connection = nullptr;
        QByteArray head; // the stream's start and its snapshot: not held against it
        qsizetype headSent = 0;
        quint64 cursor = 0; // where it is in the log
        bool suspended = false;
    };
    // One per connection, on the library's thread only.
    struct Conn {
        MHD_socket fd = MHD_INVALID_SOCKET;
        QByteArray client;
        bool served = false;  // a whole request has come in
        bool dropped = false; // shut down to make room
    };
    struct RequestContext {
        QByteArray target;
        bool seen = false;
        bool answered = false;
        Decision decision;
    };

    ServerRules rules;
    QString folder;
    HttpServer::Limits limits;
    MHD_Daemon *mhd = nullptr;
    MHD_socket listenFd = MHD_INVALID_SOCKET;
    QByteArray chart;
    MHD_Response *page = nullptr, *script = nullptr, *style = nullptr, *icon = nullptr,
                 *chartResponse = nullptr;

    std::mutex mutex; // guards what follows
    PageState state;
    QByteArray log;
    quint64 logBase = 0; // where log[0] is in the stream of events
    std::vector<Stream *> suspended;
    int streams = 0;    // open event streams: without any, no event is written
    int handedOver = 0; // batches posted to our thread and not yet taken
    bool stopping = false;

    std::list<Conn *> conns; // the library's thread only, oldest first

    ~HttpDaemon()
    {
        if (mhd) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                stopping = true;
                resumeAllLocked();
            }
            MHD_stop_daemon(mhd);
        }
        for (MHD_Response *r : {page, script, style, icon, chartResponse})
            if (r)
                MHD_destroy_response(r);
        if (listenFd != MHD_INVALID_SOCKET)
            closeSocket(listenFd);
    }

    void resumeAllLocked()
    {
        for (Stream *s : suspended) {
            s->suspended = false;
            MHD_resume_connection(s->connection);
        }
        suspended.clear();
    }

    void appendLocked(const QByteArray &bytes)
    {
        log += bytes;
        // Trimmed in steps, not at every event.
        if (log.size() > 2 * limits.streamBuffer) {
            const qsizetype drop = log.size() - limits.streamBuffer;
            log.remove(0, drop);
            logBase += quint64(drop);
        }
        resumeAllLocked();
    }

    // Makes room for a new connection: the oldest one of those given that
    // has not sent a whole request is shut down. False when there is none.
    bool dropOldestUnserved(const QByteArray *client)
    {
        for (Conn *c : conns) {
            if (c->served || c->dropped || (client && c->client != *client))
                continue;
            c->dropped = true;
            shutdownSocket(c->fd);
            return true;
        }
        return false;
    }

    static MHD_Result acceptPolicy(void *cls, const sockaddr *addr, socklen_t)
    {
        auto *d = static_cast<HttpDaemon *>(cls);
        const QByteArray client = clientKey(addr);
        int all = 0;
        int same = 0;
        for (const Conn *c : d->conns) {
            if (c->dropped)
                continue;
            ++all;
            same += c->client == client ? 1 : 0;
        }
        if (same >= d->limits.perClient && !d->dropOldestUnserved(&client))
            return MHD_NO;
        if (all >= d->limits.connections && !d->dropOldestUnserved(nullptr))
            return MHD_NO;
        return MHD_YES;
    }

    static void notifyConnection(void *cls, MHD_Connection *connection, void **socketContext,
                                 MHD_ConnectionNotificationCode code)
    {
        auto *d = static_cast<HttpDaemon *>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto *c = new Conn;
            const MHD_ConnectionInfo *fd =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            const MHD_ConnectionInfo *addr =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            c->fd = fd ? fd->connect_fd : MHD_INVALID_SOCKET;
            c->client = addr ? clientKey(addr->client_addr) : QByteArray();
            d->conns.push_back(c);
            *socketContext = c;
        } else if (auto *c = static_cast<Conn *>(*socketContext)) {
            d->conns.remove(c);
            delete c;
            *socketContext = nullptr;
        }
    }

    static void *uriLog(void *, const char *uri, MHD_Connection *)
    {
        auto *r = new RequestContext;
        r->target = QByteArray(uri);
        return r;
    }

    static void requestDone(void *, MHD_Connection *connection, void **requestContext,
                            MHD_RequestTerminationCode code)
    {
        if (code == MHD_REQUEST_TERMINATED_TIMEOUT_REACHED ||
            code == MHD_REQUEST_TERMINATED_WITH_ERROR) {
            // Dropped while answers wait: a reset, not a FIN queued behind
            // data nobody reads, so that the kernel frees the buffers at once.
            if (const MHD_ConnectionInfo *fd =
                    MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
                const linger now{1, 0};
                ::setsockopt(fd->connect_fd, SOL_SOCKET, SO_LINGER,
                             reinterpret_cast<const char *>(&now), sizeof now);
            }
        }
        delete static_cast<RequestContext *>(*requestContext);
        *requestContext = nullptr;
    }

    static MHD_Result header(void *cls, MHD_ValueKind, const char *key, size_t keySize,
                             const char *value, size_t valueSize)
    {
        auto *request = static_cast<Request *>(cls);
        request->headers.append({QByteArray(key, qsizetype(keySize)).toLower(),
                                 QByteArray(value ? value : "", qsizetype(valueSize)).trimmed()});
        return MHD_YES;
    }

    static MHD_Result queue(MHD_Connection *c, int status, MHD_Response *r, const Decision &d,
                            bool keep = false)
    {
        for (const auto &h : d.extra)
            MHD_add_response_header(r, h.first.constData(), h.second.constData());
        if (d.close)
            MHD_add_response_header(r, "Connection", "close");
        const MHD_Result out = MHD_queue_response(c, unsigned(status), r);
        if (!keep)
            MHD_destroy_response(r);
        return out;
    }

    static MHD_Result onRequest(void *cls, MHD_Connection *connection, const char *,
                                const char *method, const char *, const char *, size_t *uploadSize,
                                void **requestContext)
    {
        auto *d = static_cast<HttpDaemon *>(cls);
        auto *context = static_cast<RequestContext *>(*requestContext);
        if (!context)
            return MHD_NO;
        if (context->answered) {
            // A body after a refusal is not read.
            *uploadSize = 0;
            return MHD_YES;
        }
        if (context->seen) {
            // The library keeps a connection open only for an answer given
            // once the head is in and the call comes again.
            *uploadSize = 0;
            context->answered = true;
            return d->answer(connection, context->decision);
        }
        context->seen = true;
        if (const MHD_ConnectionInfo *info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT))
            if (auto *c = static_cast<Conn *>(info->socket_context))
                c->served = true;

        Request request;
        request.method = method;
        request.target = context->target;
        MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &HttpDaemon::header, &request);
        context->decision = decide(request, d->rules);
        if (context->decision.close) {
            // Refused: answered at once, and whatever follows is not read.
            context->answered = true;
            return d->answer(connection, context->decision);
        }
        return MHD_YES;
    }

    MHD_Result answer(MHD_Connection *c, const Decision &dc)
    {
        switch (dc.route) {
        case Decision::Refuse:
        case Decision::TokenLogin:
            return queue(c, dc.status, bufferResponse(dc.message, TextType), dc);
        case Decision::Page:
            return queue(c, 200, page, dc, true);
        case Decision::Script:
            return queue(c, 200, script, dc, true);
        case Decision::Style:
            return queue(c, 200, style, dc, true);
        case Decision::Icon:
            return queue(c, 200, icon, dc, true);
        case Decision::Chart:
            if (!chartResponse)
                return queue(c, 404,
                             bufferResponse("the chart library is not installed (libjs-chart.js)\n",
                                            TextType),
                             dc);
            return queue(c, 200, chartResponse, dc, true);
        case Decision::Metrics:
        case Decision::Modules: {
            BusHealth health;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                health = state.health();
            }
            if (dc.route == Decision::Metrics)
                return queue(c, 200, bufferResponse(metricsText(health), MetricsContentType), dc);
            return queue(c, 200, bufferResponse(healthJson(health) + '\n', "application/json"), dc);
        }
        case Decision::Workbooks:
            return queue(
                c, 200,
                bufferResponse(workbooksJson(listWorkbooks(folder)) + '\n', "application/json"),
                dc);
        case Decision::Workbook:
            return serveWorkbook(c, dc);
        case Decision::Events:
            return startStream(c, dc);
        }
        return MHD_NO;
    }

    MHD_Result serveWorkbook(MHD_Connection *c, const Decision &dc)
    {
        // A link, a FIFO or a device put in a workbook's place is refused at
        // once: never followed, never waited on.
        const int fd = openWorkbook(QDir(folder).filePath(dc.name));
        struct stat st {
        };
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0)
                ::close(fd);
            return queue(c, 404, bufferResponse("no such workbook\n", TextType), dc);
        }
        MHD_Response *r = MHD_create_response_from_fd64(uint64_t(st.st_size), fd);
        if (!r) {
            ::close(fd);
            return MHD_NO;
        }
        MHD_add_response_header(
            r, "Content-Type", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
        const QByteArray disposition =
            "attachment; filename*=UTF-8''" + QUrl::toPercentEncoding(dc.name);
        MHD_add_response_header(r, "Content-Disposition", disposition.constData());
        addCommonHeaders(r);
        return queue(c, 200, r, dc);
    }

    static ssize_t readStream(void *cls, uint64_t, char *buf, size_t max)
    {
        auto *s = static_cast<Stream *>(cls);
        if (s->headSent < s->head.size()) {
            const size_t n = std::min(max, size_t(s->head.size() - s->headSent));
            memcpy(buf, s->head.constData() + s->headSent, n);
            s->headSent += qsizetype(n);
            if (s->headSent == s->head.size())
                s->head = QByteArray(); // the snapshot can be megabytes
            return ssize_t(n);
        }
        HttpDaemon *d = s->daemon;
        const std::lock_guard<std::mutex> lock(d->mutex);
        if (d->stopping)
            return MHD_CONTENT_READER_END_OF_STREAM;
        if (s->cursor < d->logBase)
            return MHD_CONTENT_READER_END_WITH_ERROR; // it fell too far behind
        const quint64 end = d->logBase + quint64(d->log.size());
        if (s->cursor < end) {
            const size_t n = std::min(max, size_t(end - s->cursor));
            memcpy(buf, d->log.constData() + (s->cursor - d->logBase), n);
            s->cursor += n;
            return ssize_t(n);
        }
        // Caught up: woken by the next event.
        s->suspended = true;
        d->suspended.push_back(s);
        MHD_suspend_connection(s->connection);
        return 0;
    }

    static void freeStream(void *cls)
    {
        auto *s = static_cast<Stream *>(cls);
        {
            const std::lock_guard<std::mutex> lock(s->daemon->mutex);
            auto &list = s->daemon->suspended;
            list.erase(std::remove(list.begin(), list.end(), s), list.end());
            --s->daemon->streams;
        }
        delete s;
    }

    MHD_Result startStream(MHD_Connection *c, const Decision &dc)
    {
        if (dc.headOnly) {
            MHD_Response *r = bufferResponse(QByteArray(), "text/event-stream; charset=utf-8");
            return queue(c, 200, r, dc);
        }
        auto *s = new Stream;
        s->daemon = this;
        s->connection = c;
        const QByteArray books = workbooksJson(listWorkbooks(folder));
        {
            const std::lock_guard<std::mutex> lock(mutex);
            s->head = "retry: 2000\n\n" + sseEvent("snapshot", state.snapshotJson(books));
            s->cursor = logBase + quint64(log.size());
            ++streams;
        }
        MHD_Response *r =
            MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, size_t(64) * 1024,
                                              &HttpDaemon::readStream, s, &HttpDaemon::freeStream);
        if (!r) {
            freeStream(s);
            return MHD_NO;
        }
        MHD_add_response_header(r, "Content-Type", "text/event-stream; charset=utf-8");
        addCommonHeaders(r);
        return queue(c, 200, r, dc);
    }

    bool start(const ListenAddress &listen, QString *error, int *boundPort);
};

bool HttpDaemon::start(const ListenAddress &listen, QString *error, int *boundPort)
{
    sockaddr_storage addr{};
    socklen_t length = 0;
    const QByteArray host = listen.host.toLatin1();
    if (host.contains(':')) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(quint16(listen.port));
        inet_pton(AF_INET6, host.constData(), &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(quint16(listen.port));
        inet_pton(AF_INET, host.constData(), &a->sin_addr);
        length = sizeof *a;
    }
    listenFd = openListener(reinterpret_cast<sockaddr *>(&addr), length, error);
    if (listenFd == MHD_INVALID_SOCKET)
        return false;
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(listenFd, reinterpret_cast<sockaddr *>(&bound), &boundLength);
    *boundPort =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                          : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    rules.host.port = *boundPort;

    const auto persistent = [](const QByteArray &body, const char *type) {
        MHD_Response *r = MHD_create_response_from_buffer(
            size_t(body.size()), const_cast<char *>(body.constData()), MHD_RESPMEM_PERSISTENT);
        MHD_add_response_header(r, "Content-Type", type);
        addCommonHeaders(r);
        return r;
    };
    // The bodies live in this object's resources for as long as the daemon.
    static const QByteArray pageBody = readResource(QStringLiteral(":/http/page.html"));
    static const QByteArray scriptBody = readResource(QStringLiteral(":/http/page.js"));
    static const QByteArray styleBody = readResource(QStringLiteral(":/http/page.css"));
    static const QByteArray iconBody = readResource(QStringLiteral(":/http/favicon.png"));
    page = persistent(pageBody, "text/html; charset=utf-8");
    MHD_add_response_header(page, "Content-Security-Policy", PagePolicy);
    script = persistent(scriptBody, "text/javascript; charset=utf-8");
    style = persistent(styleBody, "text/css; charset=utf-8");
    icon = persistent(iconBody, "image/png");
    if (!chart.isEmpty())
        chartResponse = persistent(chart, "text/javascript; charset=utf-8");

    const unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME |
                           (host.contains(':') ? MHD_USE_IPv6 : 0);
    mhd = MHD_start_daemon(
        flags, 0, &HttpDaemon::acceptPolicy, this, &HttpDaemon::onRequest, this,
        MHD_OPTION_LISTEN_SOCKET, listenFd, MHD_OPTION_CONNECTION_LIMIT,
        unsigned(limits.connections + HeadroomConnections), MHD_OPTION_CONNECTION_TIMEOUT,
        unsigned(limits.idleSeconds), MHD_OPTION_CONNECTION_MEMORY_LIMIT, ConnectionMemory,
        MHD_OPTION_URI_LOG_CALLBACK, &HttpDaemon::uriLog, this, MHD_OPTION_NOTIFY_COMPLETED,
        &HttpDaemon::requestDone, this, MHD_OPTION_NOTIFY_CONNECTION, &HttpDaemon::notifyConnection,
        this, MHD_OPTION_END);
    if (!mhd) {
        *error = QStringLiteral("the HTTP library did not start");
        return false;
    }
    return true;
}

// Our thread: turns what the bus cycle hands over into events.
class HttpWorker : public QObject
{
public:
    explicit HttpWorker(std::shared_ptr<HttpDaemon> daemon) : m_daemon(std::move(daemon))
    {
        m_keepAlive->setInterval(KeepAliveEveryMs);
        connect(m_keepAlive, &QTimer::timeout, this, [this] {
            const std::lock_guard<std::mutex> lock(m_daemon->mutex);
            m_daemon->appendLocked(": keep-alive\n\n");
        });
    }

    void begin() { m_keepAlive->start(); }

    // What a bus cycle brought, under the lock once and into the log once.
    void take(const HttpServer::Batch &batch)
    {
        QByteArray events;
        {
            const std::lock_guard<std::mutex> lock(m_daemon->mutex);
            --m_daemon->handedOver;
            PageState &state = m_daemon->state;
            if (!batch.run.isEmpty())
                state.setRun(batch.run);
            if (batch.health)
                state.setHealth(*batch.health);
            // Written once, whatever the number of clients; not at all
            // without one, since a client starts from a snapshot.
            const bool listened = m_daemon->streams > 0;
            for (const LoggedReading &r : batch.readings) {
                state.addReading(r);
                if (listened)
                    events += sseEvent("reading", readingJson(r));
            }
            for (const auto &e : batch.events)
                events += sseEvent("logged", state.addEvent(e.first, e.second));
            for (const QString &name : batch.workbooks)
                events += sseEvent("workbook", "{\"name\":" + jsonString(name) + '}');
            // With the cycle's readings when it is time (HttpServer::flush),
            // so that a stream client wakes once a cycle.
            if (batch.health && batch.healthEvent && listened)
                events += sseEvent("health", healthJson(state.health()));
            if (!events.isEmpty())
                m_daemon->appendLocked(events);
        }
    }

private:
    std::shared_ptr<HttpDaemon> m_daemon;
    QTimer *m_keepAlive = new QTimer(this);
};

HttpServer::HttpServer(const HttpConfig &config, const QString &folder, QObject *parent)
    : HttpServer(config, folder, Limits(), parent)
{
}

HttpServer::HttpServer(const HttpConfig &config, const QString &folder, const Limits &limits,
                       QObject *parent)
    : QObject(parent), m_config(config), m_folder(QDir(folder).absolutePath()), m_limits(limits)
{
    m_handOver.setSingleShot(true);
    m_handOver.setInterval(HandOverMs);
    connect(&m_handOver, &QTimer::timeout, this, &HttpServer::flush);
}

HttpServer::~HttpServer()
{
    m_worker.reset();
    // The library's thread ends here, once every stream is told.
    m_daemon.reset();
}

bool HttpServer::start(QString *error, QString *warning)
{
    const ListenAddress listen = *m_config.listen;
    m_daemon = std::make_shared<HttpDaemon>();
    m_daemon->rules.token = m_config.token;
    m_daemon->rules.host.loopback = listen.loopback;
    for (const QString &name : m_config.hosts)
        m_daemon->rules.host.names.append(name.toLower());
    m_daemon->folder = m_folder;
    m_daemon->limits = m_limits;
    m_daemon->chart = readResource(QString::fromLatin1(ChartLibrary));
    if (m_daemon->chart.isEmpty())
        *warning = QStringLiteral("http: the page shows no trend charts: %1 is missing (package "
                                  "libjs-chart.js)")
                       .arg(QLatin1String(ChartLibrary));
    int port = 0;
    if (!m_daemon->start(listen, error, &port)) {
        *error = QStringLiteral("cannot serve HTTP on %1: %2")
                     .arg(listenUrl(listen.host, listen.port), *error);
        m_daemon.reset();
        return false;
    }
    m_url = listenUrl(listen.host, port);
    m_worker = std::make_unique<WorkerThread<HttpWorker>>(QStringLiteral("http"),
                                                          std::make_unique<HttpWorker>(m_daemon));
    m_worker->post([](HttpWorker &w) { w.begin(); });
    return true;
}

bool HttpServer::keepDirect(std::unique_lock<std::mutex> &lock)
{
    if (!m_daemon)
        return false;
    lock = std::unique_lock<std::mutex>(m_daemon->mutex);
    // What waits to be handed over goes first, so that the order holds.
    if (m_daemon->streams == 0 && m_daemon->handedOver == 0 && !m_held)
        return true;
    lock.unlock();
    return false;
}

void HttpServer::setHealth(const BusHealth &health)
{
    std::unique_lock<std::mutex> lock;
    if (keepDirect(lock)) {
        m_daemon->state.setHealth(health);
        return;
    }
    m_batch.health = health;
    handOverSoon();
}

void HttpServer::addReading(const LoggedReading &reading)
{
    std::unique_lock<std::mutex> lock;
    if (keepDirect(lock)) {
        m_daemon->state.addReading(reading);
        return;
    }
    m_batch.readings.append(reading);
    handOverSoon();
}

void HttpServer::setRun(const QString &run)
{
    std::unique_lock<std::mutex> lock;
    if (keepDirect(lock)) {
        m_daemon->state.setRun(run);
        return;
    }
    m_batch.run = run;
    handOverSoon();
}

void HttpServer::addEvent(const QDateTime &time, const QString &text)
{
    std::unique_lock<std::mutex> lock;
    if (keepDirect(lock)) {
        m_daemon->state.addEvent(time, text);
        return;
    }
    m_batch.events.append({time, text});
    handOverSoon();
}

void HttpServer::addWorkbook(const QString &path)
{
    const QFileInfo info(path);
    if (info.absolutePath() != m_folder)
        return;
    {
        // Only an open page hears of it; a new one lists the folder.
        std::unique_lock<std::mutex> lock;
        if (keepDirect(lock))
            return;
    }
    m_batch.workbooks.append(info.fileName());
    handOverSoon();
}

void HttpServer::handOverSoon()
{
    m_held = true;
    if (!m_handOver.isActive())
        m_handOver.start();
}

void HttpServer::flush()
{
    // Nothing held: no page open, or nothing new since the last hand-over.
    m_handOver.stop();
    if (!m_held || !m_worker)
        return;
    m_held = false;
    Batch batch = std::exchange(m_batch, {});
    if (batch.health) {
        // Health events at most twice a second: the state takes every
        // health at once, and one that comes sooner is told with a later
        // hand-over (the next cycle's end, or the fallback), not by a wake-up
        // of its own.
        batch.healthEvent = !m_healthSent.isValid() || m_healthSent.elapsed() >= CoalesceMs;
        if (batch.healthEvent) {
            m_healthSent.start();
        } else {
            m_batch.health = batch.health;
            handOverSoon();
        }
    }
    {
        const std::lock_guard<std::mutex> lock(m_daemon->mutex);
        ++m_daemon->handedOver;
    }
    m_worker->post([b = std::move(batch)](HttpWorker &w) { w.take(b); });
}
