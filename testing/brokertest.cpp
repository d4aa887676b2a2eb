/*
 * Runs real mosquitto brokers on loopback for tests, talks to them through the mosquitto
 * command-line clients, and makes short-lived certificates with openssl. Long-running processes
 * belong to Broker and Subscriber, while one-shot tools go through run(), which blocks until they
 * end. Each start waits for proof of readiness: an accepted connection for a broker, a returned
 * probe for a subscriber, and a retained value crossing in both directions for a bridged pair.
 */
#include "testing/brokertest.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QThread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brokertest
{

// A completed TCP connect is the proof; the connection is dropped at once without any MQTT
// traffic.
static bool portListening(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(quint16(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Binding with port 0 makes the kernel pick an unused port, which getsockname() reads back. The
// socket is closed so that the broker can bind the port itself.
int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The fixed paths come first because sbin is often not in an ordinary user's PATH; the bare name
// is left to the PATH search.
static QString mosquittoProgram()
{
    for (const char *p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"})
        if (QFile::exists(QLatin1String(p)))
            return QLatin1String(p);
    return QStringLiteral("mosquitto");
}

// Returns true only if the process is still running once the wait ends. Starting again with the
// same folder finds the earlier persistence data there.
bool Broker::start(const QString &dir)
{
    m_dir = dir;
    // A port already set is kept, so a restarted broker is found where its clients and a peer's
    // bridge expect it.
    if (!m_port)
        m_port = freePort();
    QFile conf(QDir(dir).filePath("broker.conf"));
    if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // The slash after the folder matters, as mosquitto puts its database file name directly behind
    // this text. A limit of 0 for queued messages means no limit.
    QStringList lines = {
        QStringLiteral("per_listener_settings false"),
        QStringLiteral("persistence true"),
        QStringLiteral("persistence_location %1/").arg(dir),
        QStringLiteral("log_dest stderr"),
        QStringLiteral("log_type error"),
        QStringLiteral("log_type warning"),
        QStringLiteral("log_type notice"),
        QStringLiteral("max_queued_messages 0"),
        QStringLiteral("listener %1 127.0.0.1").arg(m_port),
    };
    // Started as root it would switch to its own user, who cannot read the
    // test's private folder.
    if (::getuid() == 0)
        lines.prepend(QStringLiteral("user root"));
    // With an explicit listener mosquitto may refuse anonymous clients by default, so they are
    // allowed unless the extra lines set up a password file.
    if (!m_extra.join('\n').contains(QLatin1String("password_file")))
        lines << QStringLiteral("allow_anonymous true");
    lines += m_extra;
    conf.write(lines.join('\n').toUtf8() + '\n');
    conf.close();
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // Appending keeps the output of earlier runs in the same folder, so log() covers restarts too.
    m_process.setStandardOutputFile(QDir(dir).filePath("broker.log"), QIODevice::Append);
    m_process.start(mosquittoProgram(), {QStringLiteral("-c"), conf.fileName()});
    if (!m_process.waitForStarted(5000))
        return false;
    // The wait also ends when the process exits, for instance over a rejected configuration, so
    // that a failure doesn't cost the full 10 seconds; the final running() turns that case into
    // false.
    return waitUntil([&] { return !running() || portListening(m_port); }, 10000) && running();
}

// The polite request comes first because mosquitto saves its persistent state on a normal exit; a
// kill follows only after 5 seconds.
void Broker::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
}

QString Broker::log() const
{
    QFile f(QDir(m_dir).filePath("broker.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

Subscriber::~Subscriber()
{
    stop();
}

// The probe topic must be covered by the subscription, or no probe returns and the result is
// false. Process id and counter make the client id unique, for example test-sub-4711-2, since a
// broker drops a client when another connects with the same id.
bool Subscriber::start(int port, const QString &topic, const QString &probeTopic,
                       const QStringList &extraArgs)
{
    m_probe = probeTopic;
    static int n = 0;
    const QString id =
        QStringLiteral("test-sub-%1-%2").arg(QCoreApplication::applicationPid()).arg(++n);
    QStringList args = {
        "-h", "127.0.0.1", "-p",   QString::number(port), "-t", topic, "-q", "1", "-c", "-i",
        id,   "-F",        "%t %p"};
    args += extraArgs;
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput,
                     [this] { m_buffer += m_process.readAllStandardOutput(); });
    m_process.start(QStringLiteral("mosquitto_sub"), args);
    if (!m_process.waitForStarted(5000))
        return false;
    bool seen = false;
    // A probe published before the subscription takes effect is lost, so it is sent again, up to
    // 20 times with a wait of up to 500 ms after each.
    for (int i = 0; i < 20 && !seen; ++i) {
        run(QStringLiteral("mosquitto_pub"),
            QStringList{"-h", "127.0.0.1", "-p", QString::number(port), "-t", probeTopic, "-m",
                        "probe"} +
                extraArgs);
        // messages() is called here for its side effect: it parses the buffered output and sets
        // m_seenProbe.
        seen = waitUntil([&] { return m_seenProbe || (messages(), m_seenProbe); }, 500);
    }
    return seen;
}

void Subscriber::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(3000)) {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
}

// Returns everything received so far, not just what is new. Lines have the form "topic payload",
// split at the first space: "bench/x 12 34" gives topic "bench/x" and payload "12 34". An
// unfinished line stays in the buffer until its newline arrives, so payloads must not contain
// newlines themselves.
QList<Subscriber::Message> Subscriber::messages()
{
    m_buffer += m_process.readAllStandardOutput();
    int nl;
    while ((nl = m_buffer.indexOf('\n')) >= 0) {
        const QByteArray line = m_buffer.left(nl);
        m_buffer.remove(0, nl + 1);
        const int sp = line.indexOf(' ');
        const QString topic = QString::fromUtf8(line.left(sp));
        // Several probes may arrive, some after start() has returned; they are dropped here so
        // that callers don't see them.
        if (topic == m_probe) {
            m_seenProbe = true;
            continue;
        }
        m_messages.append({topic, sp < 0 ? QByteArray() : line.mid(sp + 1)});
    }
    return m_messages;
}

QStringList bridgeConfig(int peerPort, const QStringList &topics, bool noDelay)
{
    QStringList lines;
    // This is a broker-wide option, so it goes ahead of the "connection" line that opens the
    // bridge section.
    if (noDelay)
        lines << QStringLiteral("set_tcp_nodelay true");
    // Without a clean session, messages are queued while the link is down, and reconnecting is
    // tried after 1 to 2 seconds.
    lines << QStringLiteral("connection peer")
          << QStringLiteral("address 127.0.0.1:%1").arg(peerPort)
          << QStringLiteral("cleansession false") << QStringLiteral("restart_timeout 1 2")
          << QStringLiteral("keepalive_interval 5");
    for (const QString &t : topics)
        lines << QStringLiteral("topic %1 both 1").arg(t);
    return lines;
}

bool BridgedPair::start(const QStringList &topics, const QString &probePrefix, bool noDelay)
{
    if (!dirA.isValid() || !dirB.isValid())
        return false;
    if (noDelay)
        a.setExtraConfig({QStringLiteral("set_tcp_nodelay true")});
    // The first broker must be started before the second is configured, because its port is chosen
    // in start(). Only the second holds the bridge, which carries both directions.
    if (!a.start(dirA.path()))
        return false;
    b.setExtraConfig(bridgeConfig(a.port(), topics, noDelay));
    return b.start(dirB.path()) && bridged(probePrefix);
}

// The bridged topics must cover the prefix, or the probes can't cross. The timeout applies to each
// direction separately.
bool BridgedPair::bridged(const QString &probePrefix, int timeoutMs)
{
    // A retained probe, so that a subscriber started after it still gets it;
    // cleared again afterwards.
    const auto across = [&](const Broker &from, const Broker &to, const QString &topic) {
        // The current time tells this probe from a value retained by an earlier call.
        const QString value = QString::number(QDateTime::currentMSecsSinceEpoch());
        const QStringList pub = {"-h", "127.0.0.1", "-p", QString::number(from.port()),
                                 "-t", topic,       "-q", "1",
                                 "-r", "-m",        value};
        // Each attempt publishes again, as the bridge may not be connected yet.
        const bool ok = waitUntil(
            [&] {
                return run(QStringLiteral("mosquitto_pub"), pub, 5000) &&
                       retained(to.port(), topic, {}, 1000) == value.toUtf8();
            },
            timeoutMs);
        // An empty retained message deletes the stored one; this runs even if the probe never
        // crossed.
        run(QStringLiteral("mosquitto_pub"),
            {"-h", "127.0.0.1", "-p", QString::number(from.port()), "-t", topic, "-q", "1", "-r",
             "-n"},
            5000);
        return ok;
    };
    return across(a, b, probePrefix + QStringLiteral("/bridge-probe-a")) &&
           across(b, a, probePrefix + QStringLiteral("/bridge-probe-b"));
}

// The tool's own limit is in whole seconds and at least 1, so 400 ms becomes 1 s. run() waits 3
// seconds longer, letting the tool give up first. The result is whatever was printed, error text
// included, with outer whitespace removed.
QByteArray retained(int port, const QString &topic, const QStringList &extraArgs, int timeoutMs)
{
    QStringList args = {"-h", "127.0.0.1",
                        "-p", QString::number(port),
                        "-t", topic,
                        "-C", "1",
                        "-W", QString::number(qMax(1, timeoutMs / 1000))};
    args += extraArgs;
    QByteArray out;
    run(QStringLiteral("mosquitto_sub"), args, timeoutMs + 3000, &out);
    return out.trimmed();
}

// True means a normal exit with code 0. The output is also filled after a nonzero exit, but left
// untouched if the program doesn't start or times out.
bool run(const QString &program, const QStringList &args, int timeoutMs, QByteArray *output)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(5000))
        return false;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(2000);
        return false;
    }
    if (output)
        *output = p.readAll();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The paths in `out` are set before anything is created, so after a false result they may name
// files that don't exist.
bool makeCertificates(const QString &dir, const QString &name, Certificates *out)
{
    const QDir d(dir);
    auto f = [&](const char *suffix) { return d.filePath(name + QLatin1String(suffix)); };
    out->caCert = f("-ca.crt");
    const QString caKey = f("-ca.key");
    out->serverCert = f("-server.crt");
    out->serverKey = f("-server.key");
    out->clientCert = f("-client.crt");
    out->clientKey = f("-client.key");
    const QString ext = f("-server.ext");
    QFile e(ext);
    if (!e.open(QIODevice::WriteOnly))
        return false;
    // Clients that verify the host compare the address they connect to with these names, so both
    // forms of loopback are listed.
    e.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    e.close();
    const QString o = QStringLiteral("openssl");
    auto ok = [&](const QStringList &args) { return run(o, args, 60000); };
    // The order matters: the CA must exist before it can sign the server and client requests, and
    // the first failing step ends the chain. -nodes leaves the keys unencrypted, so that no
    // passphrase is asked for.
    return ok({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
               "/CN=" + name + " test CA", "-keyout", caKey, "-out", out->caCert}) &&
           ok({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
               out->serverKey, "-out", f("-server.csr")}) &&
           ok({"x509", "-req", "-in", f("-server.csr"), "-CA", out->caCert, "-CAkey", caKey,
               "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", out->serverCert}) &&
           ok({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=bench-client", "-keyout",
               out->clientKey, "-out", f("-client.csr")}) &&
           ok({"x509", "-req", "-in", f("-client.csr"), "-CA", out->caCert, "-CAkey", caKey,
               "-CAcreateserial", "-days", "2", "-out", out->clientCert});
}

} // namespace brokertest
