/*
 * Keeps one mosquitto client connected to the broker, driven by the Qt event loop instead of a
 * thread of the library's own. connectNow() prepares a client and lends it to the connect thread
 * for the look-up; connectStarted() takes it back and watches its socket. Library callbacks run
 * inside the loop calls, so they only note a loss with lose(), and afterIo() acts on it once the
 * library has returned. Failures meet in connectionFailed(), which tears down and arms the retry.
 * Stopping goes from beginStop() through disconnectNow() to finishStop().
 */
#include "logger/mqtt/mqttconnection.h"
#include "logger/mqtt/core/mqttpayload.h"
#include "recording/core/workerthread.h"

#include <QDeadlineTimer>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <mosquitto.h>
#include <mutex>
#ifdef Q_OS_WIN
#include "logger/mqtt/systemcerts_win.h"
#include <openssl/ssl.h>
#include <winsock2.h>
#else
#include <poll.h>
#endif

namespace
{

// A connection that lasted this long was a good one: the backoff and the
// lines told start afresh.
constexpr int StableMs = 60000;
// Counts from the end of the look-up to the broker's answer; the time spent on the name server is
// not included.
constexpr int ConnectDeadlineMs = 10000;

// Every broker connect of the process, one after another. The look-up of a
// broker's name may take as long as the name server likes and nothing waits
// for it, not even the end of the program (SIGTERM must not wait for a name
// server), so this one thread is never joined: it ends with the process.
ThreadOwner &connectThread()
{
    // Allocated and never deleted: a plain static object would have its destructor run at exit.
    static ThreadOwner *const thread = new ThreadOwner(QStringLiteral("mqtt-connect"));
    return *thread;
}

} // namespace

// One look-up and connect on the connect thread. The client is the job's
// until the connection takes it; should the connection give up on it first
// (it stops, say, while the name server is slow), whoever lets go of the job
// last frees it, on either thread.
struct MqttConnection::ConnectJob {
    // Runs when the last shared pointer goes, be it m_job, the function on the connect thread or
    // the call queued back. A null client means connectStarted() has taken it over.
    ~ConnectJob()
    {
        if (client)
            mosquitto_destroy(client);
    }
    // Guards the hand-over between the two threads. The look-up itself runs without it, so
    // abandonConnect() never waits for a name server.
    std::mutex mutex;
    MqttConnection *owner = nullptr; // null once given up on
    mosquitto *client = nullptr;     // null once the connection has it
};

// The timers have this object as parent, so they follow it if it is moved to another thread. The
// retry timer gets no interval here: each failure brings its own.
MqttConnection::MqttConnection(const MqttConfig &config, std::function<qint64()> waiting,
                               QObject *parent)
    : QObject(parent), m_config(config), m_waiting(std::move(waiting)), m_retry(this),
      m_connectDeadline(this), m_stable(this)
{
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &MqttConnection::connectNow);
    m_connectDeadline.setSingleShot(true);
    m_connectDeadline.setInterval(ConnectDeadlineMs);
    connect(&m_connectDeadline, &QTimer::timeout, this, [this] {
        connectionFailed(QStringLiteral("no answer within %1 s").arg(ConnectDeadlineMs / 1000));
    });
    m_stable.setSingleShot(true);
    m_stable.setInterval(StableMs);
    connect(&m_stable, &QTimer::timeout, this, [this] { m_state.stable(); });
}

MqttConnection::~MqttConnection()
{
    // Whoever listens may be going too: the last teardown tells nobody.
    blockSignals(true);
    // If a look-up is still running, the client stays with its job, so destruction does not wait
    // for it.
    teardown();
}

// Logs only when m_state.tell() agrees for this kind of problem, so that repeated retries need not
// repeat the line.
void MqttConnection::report(const QString &kind, EventLevel level, const QString &line)
{
    if (m_state.tell(kind))
        emit logLine(line, level);
}

void MqttConnection::connectNow()
{
    // The retry timer and outside callers both come here. Going on while a client exists would
    // overwrite m_mosq and lose it.
    if (!m_state.canConnect())
        return;
    // Started only once here, so the time later told spans all failed retries: a connection lost
    // at 0 s, retried in vain at 5 s and back at 20 s was away for 20 s. teardown() restarts the
    // clock when a live connection ends.
    if (!m_downSince.isValid())
        m_downSince.start();
    m_state.connecting();
    const QByteArray id = m_config.clientId.toUtf8();
    // The session is a clean one: the broker remembers nothing between connections, and
    // unacknowledged readings come from the spool again. The last argument is what the callbacks
    // receive as self.
    m_mosq = mosquitto_new(id.constData(), true, this);
    if (!m_mosq) {
        connectionFailed(QStringLiteral("cannot create the client: %1")
                             .arg(QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    // connectionFailed() appends this text to its reason; one left from an earlier attempt would
    // explain the wrong failure.
    m_lastLibError.clear();
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(m_mosq, 0); // bounded by the outbox's window
    // A null password leaves the field out of the login, so a user name can be sent alone.
    if (!m_config.user.isEmpty()) {
        const QByteArray user = m_config.user.toUtf8();
        mosquitto_username_pw_set(m_mosq, user.constData(),
                                  m_config.password.isEmpty() ? nullptr
                                                              : m_config.password.constData());
    }
    const QByteArray status = statusTopic(m_config.prefix).toUtf8();
    // The will has to be set before connecting, since it travels in the connect packet. The broker
    // publishes it, retained and with QoS 1, if the connection ends without a proper disconnect.
    mosquitto_will_set(m_mosq, status.constData(), int(std::strlen(StatusOffline)), StatusOffline,
                       1, true);
    if (m_config.broker.tls) {
        const QByteArray ca = QFile::encodeName(m_config.caFile);
        const QByteArray cert = QFile::encodeName(m_config.certFile);
        const QByteArray key = QFile::encodeName(m_config.keyFile);
        int rc = MOSQ_ERR_SUCCESS;
#ifdef Q_OS_WIN
        if (ca.isEmpty()) {
            // The library's "OS certificates" are a folder on Windows: the
            // context trusts the system's ROOT store instead.
            QString error;
            SSL_CTX *ctx = windowsStoreTlsContext(m_config.broker.host.toUtf8(), m_config.certFile,
                                                  m_config.keyFile, &error);
            if (!ctx) {
                connectionFailed(QStringLiteral("TLS set-up failed: %1").arg(error));
                return;
            }
            // The library lays its defaults over a given context unless
            // told not to, and then insists on a CA file or folder.
            rc = mosquitto_int_option(m_mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
            if (rc == MOSQ_ERR_SUCCESS)
                rc = mosquitto_void_option(m_mosq, MOSQ_OPT_SSL_CTX, ctx);
            SSL_CTX_free(ctx); // the client holds its own reference
            if (rc != MOSQ_ERR_SUCCESS) {
                connectionFailed(QStringLiteral("TLS set-up failed: %1")
                                     .arg(QString::fromUtf8(mosquitto_strerror(rc))));
                return;
            }
        }
        // Without a CA file the context above has already been given the client certificate and
        // key, so this call is for a CA file of the user's own.
        if (!ca.isEmpty())
#else
        if (ca.isEmpty())
            mosquitto_int_option(m_mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        // With neither a CA file nor a client certificate, the option above is enough.
        // mosquitto_tls_set() insists on a CA file or folder, so a client certificate without a CA
        // file passes the folder /etc/ssl/certs.
        if (!ca.isEmpty() || !cert.isEmpty())
#endif
            rc = mosquitto_tls_set(m_mosq, ca.isEmpty() ? nullptr : ca.constData(),
                                   ca.isEmpty() ? "/etc/ssl/certs" : nullptr,
                                   cert.isEmpty() ? nullptr : cert.constData(),
                                   key.isEmpty() ? nullptr : key.constData(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            connectionFailed(QStringLiteral("TLS set-up failed: %1")
                                 .arg(QString::fromUtf8(mosquitto_strerror(rc))));
            return;
        }
    }
    // The look-up of the broker's name may take as long as the name server
    // likes: it runs on the connect thread, and this loop goes on.
    auto job = std::make_shared<ConnectJob>();
    // From here until connectStarted() the job and m_mosq name the same client, and the connect
    // thread may be inside it. A set m_job therefore means that this thread must not call into the
    // client.
    job->owner = this;
    job->client = m_mosq;
    m_job = job;
    // Host, port and keep-alive are copied into the function, because the connection and its
    // config may be gone by the time it runs.
    connectThread().post([job, host = m_config.broker.host.toUtf8(), port = m_config.broker.port,
                          keepAlive = m_config.keepAliveSeconds] {
        {
            // Given up on while it waited behind another look-up.
            const std::lock_guard lock(job->mutex);
            if (!job->owner)
                return;
        }
        const int rc = mosquitto_connect_async(job->client, host.constData(), port, keepAlive);
        // errno belongs to the thread that made the call, so it is saved at once and carried back
        // with rc.
        const int error = errno;
        // Held across both the test and the posting: the destructor passes through
        // abandonConnect(), so the owner cannot vanish in between. Should it be destroyed
        // afterwards, Qt drops the queued call, and with it that reference to the job.
        const std::lock_guard lock(job->mutex);
        if (job->owner)
            QMetaObject::invokeMethod(
                job->owner, [o = job->owner, job, rc, error] { o->connectStarted(job, rc, error); },
                Qt::QueuedConnection);
    });
}

// Leaves the client to the job in each stage of the look-up. If it has not begun, the connect
// thread sees the null owner and returns; if it is running, its result is not reported; if it has
// already reported, connectStarted() no longer recognises the job.
void MqttConnection::abandonConnect()
{
    if (!m_job)
        return;
    std::lock_guard lock(m_job->mutex);
    m_job->owner = nullptr;
    m_job.reset();
    m_mosq = nullptr; // the job's now
}

void MqttConnection::connectStarted(const std::shared_ptr<ConnectJob> &job, int rc, int error)
{
    // Comparing with m_job, not just testing it, also turns away a late report from an old job
    // while a newer attempt is under way.
    if (job != m_job)
        return; // given up on after it reported back: the job frees the client
    {
        const std::lock_guard lock(job->mutex);
        job->client = nullptr; // m_mosq from here on
    }
    m_job.reset();
    // Set only now that the client is back on this thread: set earlier, the log callback could run
    // on the connect thread and write m_lastLibError from there.
    mosquitto_connect_callback_set(m_mosq, &MqttConnection::onConnectCb);
    mosquitto_disconnect_callback_set(m_mosq, &MqttConnection::onDisconnectCb);
    mosquitto_publish_callback_set(m_mosq, &MqttConnection::onPublishCb);
    mosquitto_subscribe_callback_set(m_mosq, &MqttConnection::onSubscribeCb);
    mosquitto_message_callback_set(m_mosq, &MqttConnection::onMessageCb);
    mosquitto_log_callback_set(m_mosq, &MqttConnection::onLogCb);
    if (rc != MOSQ_ERR_SUCCESS) {
        // MOSQ_ERR_ERRNO only says that the reason is in errno, hence the value saved on the
        // connect thread.
        const QString why = rc == MOSQ_ERR_ERRNO ? QString::fromLocal8Bit(std::strerror(error))
                                                 : QString::fromUtf8(mosquitto_strerror(rc));
        connectionFailed(why);
        return;
    }
    watchSocket();
    m_connectDeadline.start();
}

void MqttConnection::watchSocket()
{
    const int fd = mosquitto_socket(m_mosq);
    // Without a socket there is nothing to watch; the deadline started by the caller still ends
    // the attempt.
    if (fd < 0)
        return;
    m_readWatch = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(m_readWatch.get(), &QSocketNotifier::activated, this, &MqttConnection::onReadable);
    m_writeWatch = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    connect(m_writeWatch.get(), &QSocketNotifier::activated, this, &MqttConnection::onWritable);
    updateWriteWatch();
}

void MqttConnection::updateWriteWatch()
{
    // A writable socket would wake the loop without pause, so the watch is on only while the
    // library has bytes to send. Before the connection is up it stays on regardless, because a
    // non-blocking connect shows its completion as writability.
    if (m_writeWatch)
        m_writeWatch->setEnabled(m_mosq && (mosquitto_want_write(m_mosq) || !m_state.isUp()));
}

void MqttConnection::onReadable()
{
    if (!m_mosq || m_job)
        return;
    // Arriving packets run the callbacks from within this call, so the client must survive until
    // it returns.
    afterIo(mosquitto_loop_read(m_mosq, 64));
}

void MqttConnection::onWritable()
{
    if (!m_mosq || m_job)
        return;
    afterIo(mosquitto_loop_write(m_mosq, 64));
}

// The first reason stays. After a refused login, for instance, the broker's own words are noted
// first, and a vaguer error from the closing socket does not replace them.
void MqttConnection::lose(const QString &reason)
{
    if (!m_loss)
        m_loss = reason;
}

void MqttConnection::afterIo(int rc)
{
    // The return code counts only when no callback has left a more exact reason.
    if (rc != MOSQ_ERR_SUCCESS && !m_loss) {
        if (rc == MOSQ_ERR_ERRNO)
            lose(QString::fromLocal8Bit(std::strerror(errno)));
        else if (rc == MOSQ_ERR_TLS)
            lose(QStringLiteral("TLS failed"));
        else
            lose(QString::fromUtf8(mosquitto_strerror(rc)));
    }
    if (m_loss) {
        // Taken out before the call, since teardown() clears m_loss.
        const QString why = *std::exchange(m_loss, std::nullopt);
        connectionFailed(why);
        return;
    }
    updateWriteWatch();
}

// For use after publishing outside the loop calls: it acts on a loss that publishReading() noted
// and turns the write watch on if bytes are left to send.
void MqttConnection::settle()
{
    afterIo(MOSQ_ERR_SUCCESS);
}

void MqttConnection::housekeeping()
{
    if (!m_mosq || m_job)
        return;
    // Sends the keep-alive pings and notices when their answers stay away. Neither happens through
    // the socket watches, so this has to be called regularly, well within the keep-alive time.
    afterIo(mosquitto_loop_misc(m_mosq));
}

// The watches go first, because destroying the client closes the socket they refer to. m_state is
// read here but not changed; the callers move it on afterwards.
void MqttConnection::teardown()
{
    m_readWatch.reset();
    m_writeWatch.reset();
    m_connectDeadline.stop();
    m_stable.stop();
    // Has to come before the destroy below: it sets m_mosq to null, so a client still in use on
    // the connect thread is not freed here.
    if (m_job)
        abandonConnect();
    if (m_mosq) {
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
    }
    m_loss.reset(); // told by whoever tears down, or void with the client
    const bool wasUp = m_state.isUp();
    // Sent on every teardown, even of an attempt that never got through, whereas
    // connectedChanged(false) follows only a connection that was up. Listeners that try to publish
    // now get 0, because m_mosq is already null.
    emit down();
    if (wasUp) {
        m_downSince.start();
        emit connectedChanged(false);
    }
}

void MqttConnection::connectionFailed(const QString &reason)
{
    // Both facts are read before teardown(), which stops m_stable. A connection closed 20 s after
    // it was accepted finds the 60 s timer still running and counts as short-lived; after 90 s the
    // timer has fired and it is an ordinary loss.
    const bool wasConnected = m_state.isConnected();
    // Closed soon after it was accepted: counted by the state.
    const bool shortLived = wasConnected && m_stable.isActive();
    teardown();
    const MqttConnectionState::Failure f = m_state.failed(shortLived);
    if (!f.retry)
        return;
    // An MQTT broker closes the older connection when a second client arrives with the same id, so
    // two loggers sharing an id keep throwing each other out.
    if (f.tellTakeOver)
        emit logLine(QStringLiteral("MQTT: the broker %1 keeps closing the connection right after "
                                    "accepting it; most likely another client uses the client id "
                                    "'%2': give each logger its own with --mqtt-client-id. "
                                    "Retrying less often; readings wait in the spool")
                         .arg(brokerText(m_config.broker), m_config.clientId),
                     EventLevel::Warning);
    if (!f.toldAlready) {
        QString detail = reason;
        // The library's last error is often more exact than the return code; it is added unless
        // the reason already contains it.
        if (!m_lastLibError.isEmpty() && !detail.contains(m_lastLibError))
            detail += QStringLiteral(": ") + m_lastLibError;
        const QString broker = brokerText(m_config.broker);
        // The library words one refused certificate differently from try to
        // try ("certificate verify failed", then only "A TLS error
        // occurred"): once a refusal has been told, a TLS error is the same
        // problem again.
        const bool verifyFailed = detail.contains(QLatin1String("verify"));
        const bool tlsAgain = m_state.lastProblem() == QLatin1String("tls") &&
                              detail.contains(QLatin1String("TLS"), Qt::CaseInsensitive);
        if (m_config.broker.tls && (verifyFailed || tlsAgain)) {
            report(QStringLiteral("tls"), EventLevel::Error,
                   QStringLiteral("MQTT: TLS with %1 failed: the broker's certificate could not "
                                  "be verified against %2 (%3); readings wait in the spool, "
                                  "retrying")
                       .arg(broker,
                            m_config.caFile.isEmpty() ? QStringLiteral("the system's CA store")
                                                      : m_config.caFile,
                            detail));
        } else if (wasConnected) {
            report(QStringLiteral("down"), EventLevel::Warning,
                   QStringLiteral("MQTT: lost the broker %1 (%2); readings wait in the spool, "
                                  "retrying")
                       .arg(broker, detail));
        } else {
            report(QStringLiteral("down"), EventLevel::Warning,
                   QStringLiteral("MQTT: cannot reach the broker %1 (%2); readings wait in the "
                                  "spool, retrying")
                       .arg(broker, detail));
        }
    }
    // Nothing else in this class leads back to connectNow(), so without this the connection would
    // stay down.
    m_retry.start(f.retryMs);
}

// Runs inside mosquitto_loop_read(), by way of onConnectCb(). Slots on the signals at its end may
// publish, but must not tear the connection down.
void MqttConnection::accepted()
{
    const bool first = m_state.accepted();
    m_stable.start();
    const QString broker = brokerText(m_config.broker);
    if (first)
        emit logLine(QStringLiteral("MQTT: connected to %1; %2 waiting reading(s)")
                         .arg(broker)
                         .arg(m_waiting()),
                     EventLevel::Info);
    else if (m_state.takeDownTold())
        emit logLine(QStringLiteral("MQTT: the broker %1 is back after %2 s; sending %3 "
                                    "waiting reading(s)")
                         .arg(broker)
                         .arg(double(m_downSince.elapsed()) / 1000.0, 0, 'f', 1)
                         .arg(m_waiting()),
                     EventLevel::Notice);
    // That problem is solved; a loss is told anew.
    m_state.solved(QStringLiteral("login"));
    m_state.solved(QStringLiteral("tls"));
    emit connectedChanged(true);
    emit up();
}

void MqttConnection::onConnectCb(mosquitto *, void *self, int rc)
{
    auto *c = static_cast<MqttConnection *>(self);
    // Any answer ends the wait, a refusal too: the loss noted below then takes the place of the
    // deadline.
    c->m_connectDeadline.stop();
    if (rc == 0) {
        c->accepted();
        return;
    }
    QString why = QString::fromUtf8(mosquitto_connack_string(rc));
    // In MQTT 3.1.1 code 4 is a bad user name or password and code 5 means not authorised.
    if (rc == 4 || rc == 5) {
        const QString user = c->m_config.user.isEmpty()
                                 ? QStringLiteral("without a user name")
                                 : QStringLiteral("of user '%1'").arg(c->m_config.user);
        c->report(QStringLiteral("login"), EventLevel::Error,
                  QStringLiteral("MQTT: the broker %1 refused the login %2 (%3); readings "
                                 "wait in the spool, retrying")
                      .arg(brokerText(c->m_config.broker), user, why));
        c->m_state.refusedAndTold(); // the failure below adds no line of its own
    }
    c->lose(why);
}

void MqttConnection::onDisconnectCb(mosquitto *, void *self, int rc)
{
    // The library gives 0 when this side asked for the disconnect. The loss noted then also ends
    // the loop in serviceUntil(), through canSayGoodbye().
    static_cast<MqttConnection *>(self)->lose(rc == 0 ? QStringLiteral("disconnected")
                                                      : QString::fromUtf8(mosquitto_strerror(rc)));
}

void MqttConnection::onPublishCb(mosquitto *, void *self, int mid)
{
    // With QoS 1 the library calls this when the broker's acknowledgement arrives, not when the
    // bytes have left.
    emit static_cast<MqttConnection *>(self)->published(mid);
}

void MqttConnection::onSubscribeCb(mosquitto *, void *self, int mid, int, const int *)
{
    emit static_cast<MqttConnection *>(self)->subscribed(mid);
}

void MqttConnection::onMessageCb(mosquitto *, void *self, const mosquitto_message *message)
{
    // Topic and payload are copied, because the library frees the message after the callback.
    emit static_cast<MqttConnection *>(self)->message(
        QString::fromUtf8(message->topic),
        QByteArray(static_cast<const char *>(message->payload), message->payloadlen),
        message->retain);
}

void MqttConnection::onLogCb(mosquitto *, void *self, int level, const char *text)
{
    // Only the latest error text is kept, for connectionFailed() to add to its line.
    if (level & MOSQ_LOG_ERR)
        static_cast<MqttConnection *>(self)->m_lastLibError = QString::fromUtf8(text);
}

// Returns the message id that published() will later carry, or 0 if nothing was handed over; MQTT
// never uses 0 as an id. A failure is only returned, not noted as a loss.
int MqttConnection::publishRetained(const QString &topic, const QByteArray &payload)
{
    if (!m_state.isUp() || !m_mosq)
        return 0;
    const QByteArray t = topic.toUtf8();
    int mid = 0;
    if (mosquitto_publish(m_mosq, &mid, t.constData(), int(payload.size()), payload.constData(), 1,
                          true) != MOSQ_ERR_SUCCESS)
        return 0;
    return mid;
}

int MqttConnection::publishReading(const QByteArray &topic, const QByteArray &payload)
{
    // Once a loss is noted, further readings are refused at once, so a caller sending a batch can
    // stop at the first 0.
    if (!m_state.isConnected() || !m_mosq || m_loss)
        return 0;
    int mid = 0;
    const int rc = mosquitto_publish(m_mosq, &mid, topic.constData(), int(payload.size()),
                                     payload.constData(), 1, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        // Only noted, so the client stays valid for a caller in the middle of a batch; settle() or
        // the next I/O acts on it.
        lose(QString::fromUtf8(mosquitto_strerror(rc)));
        return 0;
    }
    return mid;
}

// Returns the id that subscribed() carries when the broker answers, or 0 if the request was not
// made.
int MqttConnection::subscribe(const QString &filter)
{
    if (!m_state.isUp() || !m_mosq)
        return 0;
    int mid = 0;
    const QByteArray f = filter.toUtf8();
    return mosquitto_subscribe(m_mosq, &mid, f.constData(), 1) == MOSQ_ERR_SUCCESS ? mid : 0;
}

void MqttConnection::unsubscribe(const QString &filter)
{
    if (!m_state.isUp() || !m_mosq)
        return;
    const QByteArray f = filter.toUtf8();
    mosquitto_unsubscribe(m_mosq, nullptr, f.constData());
}

// Prevents a new attempt but leaves the connection open, so that messages in flight can still be
// acknowledged.
void MqttConnection::beginStop()
{
    m_retry.stop();
    m_state.stopping();
}

bool MqttConnection::canSayGoodbye() const
{
    return m_mosq && !m_job && m_state.isUp() && !m_loss;
}

bool MqttConnection::serviceUntil(const std::function<bool()> &done, int timeoutMs)
{
    // Runs the client by hand, bounded: only at the end, when the event loop
    // is about to stop.
    const QDeadlineTimer deadline(timeoutMs);
    // canSayGoodbye() is asked each round because a callback may have noted a loss during the last
    // one.
    while (!done() && canSayGoodbye()) {
        const int fd = mosquitto_socket(m_mosq);
        const qint64 left = deadline.remainingTime();
        if (fd < 0 || left <= 0)
            break;
#ifdef Q_OS_WIN
        WSAPOLLFD p{SOCKET(fd), short(POLLIN | (mosquitto_want_write(m_mosq) ? POLLOUT : 0)), 0};
        const int r = ::WSAPoll(&p, 1, int(qMin<qint64>(left, 100)));
        if (r < 0)
            break;
#else
        // Writability is asked for only when there is something to write; otherwise poll would
        // return at once and the loop would spin. Each wait is at most 100 ms, so with a 300 ms
        // limit and a silent broker it goes round about three times.
        pollfd p{fd, short(POLLIN | (mosquitto_want_write(m_mosq) ? POLLOUT : 0)), 0};
        const int r = ::poll(&p, 1, int(qMin<qint64>(left, 100)));
        // A signal interrupts poll without any fault of the connection, so the loop goes on.
        if (r < 0 && errno != EINTR)
            break;
#endif
        int rc = MOSQ_ERR_SUCCESS;
        if (r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)))
            rc = mosquitto_loop_read(m_mosq, 64);
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(m_mosq))
            rc = mosquitto_loop_write(m_mosq, 64);
        // An error only ends the loop. The client is not torn down here, so the caller can still
        // use it and finishStop() clears up.
        if (rc != MOSQ_ERR_SUCCESS)
            break;
    }
    // Asked again, since the last read may have brought what was awaited even though the loop
    // ended on an error or the deadline.
    return done();
}

void MqttConnection::disconnectNow()
{
    if (!m_mosq || m_job)
        return;
    // After a proper disconnect the broker discards the will, so a retained "offline" has to be
    // published before this. The call below allows up to 300 ms for the remaining bytes to leave.
    mosquitto_disconnect(m_mosq);
    serviceUntil([this] { return !mosquitto_want_write(m_mosq); }, 300);
}

void MqttConnection::finishStop()
{
    m_retry.stop();
    // Before stopped(), because teardown() still asks m_state whether the connection was up and so
    // whether to announce its end.
    teardown();
    m_state.stopped();
}
