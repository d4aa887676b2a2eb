#pragma once

#include "testing/waituntil.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>

// Test support: a real mosquitto on a free loopback port with a config of
// its own, a real mosquitto_sub, and certificates made with openssl. Every
// wait has a deadline.
namespace brokertest
{

// A loopback TCP port that nothing listens on right now.
int freePort();

class Broker
{
public:
    Broker() = default;
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;
    ~Broker() { stop(); }

    // Lines added to the listener's config (TLS, password file, ...).
    void setExtraConfig(const QStringList &lines) { m_extra = lines; }
    // Starts on dir with a free port (the same one on a restart) and waits
    // until it accepts connections.
    bool start(const QString &dir);
    // SIGTERM: the broker saves its sessions, so a persistent subscriber
    // gets what was published while it was away.
    void stop();
    bool running() const { return m_process.state() == QProcess::Running; }
    int port() const { return m_port; }
    qint64 pid() const { return m_process.processId(); }
    QString log() const;

private:
    QProcess m_process;
    QString m_dir;
    int m_port = 0;
    QStringList m_extra;
};

// mosquitto_sub printing "<topic> <payload>" per message, with a session
// kept across broker restarts and QoS 1.
class Subscriber
{
public:
    ~Subscriber();
    // Returns once a probe published to probeTopic (which topic must match)
    // has come back, so nothing sent afterwards is missed.
    bool start(int port, const QString &topic, const QString &probeTopic,
               const QStringList &extraArgs = {});
    void stop();
    // Complete lines so far, split into topic and payload.
    struct Message {
        QString topic;
        QByteArray payload;
    };
    QList<Message> messages();

private:
    QProcess m_process;
    QByteArray m_buffer;
    QString m_probe;
    bool m_seenProbe = false;
    QList<Message> m_messages;
};

// A broker in a scratch folder and a subscriber to everything under one
// topic prefix ("<prefix>/#", probed on "<prefix>/probe"), with more
// mosquitto_sub arguments (a login, say) where the broker wants them.
struct BrokerRig {
    QTemporaryDir dir;
    Broker broker;
    Subscriber sub;

    bool start(const QString &prefix, const QStringList &subscriberArgs = {})
    {
        return dir.isValid() && broker.start(dir.path()) &&
               sub.start(broker.port(), prefix + QStringLiteral("/#"),
                         prefix + QStringLiteral("/probe"), subscriberArgs);
    }
};

// The lines that make a broker bridge to the one on loopback port peerPort:
// each of topics both ways at QoS 1, a session that outlives restarts (the
// bridge's queue), and a reconnect within a second or two. With noDelay,
// set_tcp_nodelay on this side too (the peer needs it in its own config).
QStringList bridgeConfig(int peerPort, const QStringList &topics, bool noDelay = false);

// Two brokers, b bridged to a for `topics`, each in a scratch folder; started
// once the bridge carries a message both ways.
struct BridgedPair {
    QTemporaryDir dirA, dirB;
    Broker a, b;

    bool start(const QStringList &topics, const QString &probePrefix, bool noDelay = false);
    // True once a message published on one side arrives at the other, both
    // ways: the bridge is up (again).
    bool bridged(const QString &probePrefix, int timeoutMs = 15000);
};

// The one retained message on topic, or empty after timeoutMs.
QByteArray retained(int port, const QString &topic, const QStringList &extraArgs = {},
                    int timeoutMs = 5000);

// A CA, a server certificate for 127.0.0.1 and localhost signed by it, and a
// client certificate, all made in dir. False if openssl failed.
struct Certificates {
    QString caCert, serverCert, serverKey, clientCert, clientKey;
};
bool makeCertificates(const QString &dir, const QString &name, Certificates *out);

// Runs a program to its end (bounded); true when it exited 0.
bool run(const QString &program, const QStringList &args, int timeoutMs = 20000,
         QByteArray *output = nullptr);

} // namespace brokertest
