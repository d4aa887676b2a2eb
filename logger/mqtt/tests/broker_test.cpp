// The publisher against a real mosquitto on loopback, watched by a real
// mosquitto_sub: delivery, the retained topics, a broker restart, a refused
// login, TLS and its verification, and a publisher killed while the broker
// is down.
#include "logger/mqtt/mqttlink.h"
#include "testing/brokertest.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>
#include <signal.h>

using namespace brokertest;

namespace
{

// Goes through the option parser rather than setting fields, so these tests also cover the
// parsing. A refused option is an EXPECT failure: the test goes on with whatever the config holds,
// so look at the first failure reported.
MqttConfig configFor(int port, const QString &prefix, const QStringList &more = {},
                     bool tls = false)
{
    MqttConfig c;
    QString error;
    const QString url = QStringLiteral("%1://127.0.0.1:%2").arg(tls ? "mqtts" : "mqtt").arg(port);
    EXPECT_TRUE(applyMqttOption(c, "--mqtt", url, &error));
    EXPECT_TRUE(applyMqttOption(c, "--mqtt-prefix", prefix, &error));
    // more is a flat list of name, value, name, value; a last name without a value is ignored.
    for (int i = 0; i + 1 < more.size(); i += 2)
        EXPECT_TRUE(applyMqttOption(c, more[i], more[i + 1], &error)) << error.toStdString();
    // The environment passed is an empty one, so variables set in the shell that runs the tests do
    // not come in through it.
    EXPECT_TRUE(finishMqttConfig(c, "testhost", prefix, QProcessEnvironment(), &error))
        << error.toStdString();
    return c;
}

// The raw values are worked out from address and seq, so a payload can be checked from its own
// fields. Address 2 with seq 50 gives 10050, 200 and 50. The first is 16 bits wide and holds up to
// seq 55535 before it wraps.
LoggedReading reading(int address, qint64 seq)
{
    LoggedReading r;
    r.time = QDateTime::currentDateTime();
    r.address = address;
    r.raw[0] = uint16_t(int(10000 + seq));
    r.raw[1] = uint16_t(100 * address);
    r.raw[2] = uint16_t(int(seq % 1000));
    r.seq = seq;
    r.run = QStringLiteral("test");
    return r;
}

// seq values per address among the reading messages.
QMap<int, QSet<qint64>> seqsByAddress(const QList<Subscriber::Message> &messages)
{
    // A set holds a seq once however often it arrived, so the checks built on this find losses and
    // say nothing of repeats.
    QMap<int, QSet<qint64>> out;
    for (const auto &m : messages) {
        if (!m.topic.endsWith(QLatin1String("/reading")))
            continue;
        const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
        out[o["address"].toInt()].insert(o["seq"].toInteger());
    }
    return out;
}

// Polled by waitUntil, so it parses the messages anew at each call. Seqs above last or from other
// addresses do not matter; a single gap between 1 and last makes it false.
bool allDelivered(Subscriber &sub, int modules, qint64 last)
{
    const auto got = seqsByAddress(sub.messages());
    for (int a = 1; a <= modules; ++a)
        for (qint64 s = 1; s <= last; ++s)
            if (!got.value(a).contains(s))
                return false;
    return true;
}

// The same walk as allDelivered, for the failure text: the gaps as address:seq, such as 2:41, cut
// to the first 20 so that a total loss stays readable.
QString missing(Subscriber &sub, int modules, qint64 last)
{
    const auto got = seqsByAddress(sub.messages());
    QStringList out;
    for (int a = 1; a <= modules; ++a)
        for (qint64 s = 1; s <= last; ++s)
            if (!got.value(a).contains(s))
                out << QStringLiteral("%1:%2").arg(a).arg(s);
    return out.mid(0, 20).join(' ');
}

// Starts the link on its spool; the failure carries the link's reason.
::testing::AssertionResult started(MqttLink &link, const QString &spool)
{
    QString error;
    if (link.start(spool, &error))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << error.toStdString();
}

// The level each kind of the link's lines is written with; the first kind
// a line says is its own.
const struct {
    // A piece of the line's text, matched anywhere in it. Rows are tried from the top and the
    // first match decides, so a new row that could also match another kind's lines has to be
    // placed with that in mind.
    const char *says;
    EventLevel level;
} LineLevels[] = {
    {"publishing to", EventLevel::Info},
    {"connected to", EventLevel::Info},
    {"is back after", EventLevel::Notice},
    {"lost the broker", EventLevel::Warning},
    {"cannot reach the broker", EventLevel::Warning},
    {"keeps closing", EventLevel::Warning},
    {"refused the login", EventLevel::Error},
    {"TLS with", EventLevel::Error},
    {"stay in the spool", EventLevel::Notice},
    {"reached its cap", EventLevel::Warning},
    {"takes readings again", EventLevel::Notice},
    {"but not to the broker", EventLevel::Error},
};

// The log lines of one link, gathered on this thread. Each line the link
// wrote has the level of its kind, checked as the test ends.
struct Lines {
    // lines and levels grow together: the level of lines[i] is levels[i].
    QStringList lines;
    QList<EventLevel> levels;
    QMetaObject::Connection connection;
    // The slot keeps a pointer to this object, so the object has to stay where it is until the
    // destructor disconnects; hence no copies. Make one before link.start(), or the first lines
    // are missed.
    explicit Lines(MqttLink &link)
    {
        connection =
            QObject::connect(&link, &MqttLink::logLine, [this](const QString &l, EventLevel level) {
                lines << l;
                levels << level;
            });
    }
    // Runs when the test's scope ends, also after an ASSERT has returned early. Declare a Lines
    // after its link, so that it goes first. A line that matches no row of LineLevels is not
    // checked.
    ~Lines()
    {
        // The link may outlive this and say more as it stops.
        QObject::disconnect(connection);
        for (qsizetype i = 0; i < lines.size(); ++i)
            for (const auto &k : LineLevels)
                if (lines[i].contains(QLatin1String(k.says))) {
                    EXPECT_EQ(int(levels[i]), int(k.level)) << lines[i].toStdString();
                    break;
                }
    }
    Lines(const Lines &) = delete;
    Lines &operator=(const Lines &) = delete;
    // Counts lines, not occurrences: a line that holds the text twice counts once.
    int count(const char *text) const { return int(lines.filter(QLatin1String(text)).size()); }
    std::string all() const { return lines.join('\n').toStdString(); }
};

} // namespace

TEST(Broker, DeliversEveryReadingWithRetainedStatusAndState)
{
    BrokerRig rig;
    ASSERT_TRUE(rig.start("bench"));

    MqttLink link(configFor(rig.broker.port(), "bench"));
    Lines log(link);
    ASSERT_TRUE(started(link, rig.dir.filePath("spool")));
    for (int seq = 1; seq <= 50; ++seq)
        for (int a = 1; a <= 2; ++a)
            link.submit(reading(a, seq));
    ASSERT_TRUE(waitUntil([&] { return allDelivered(rig.sub, 2, 50); }, 10000))
        << missing(rig.sub, 2, 50).toStdString();
    // The subscriber may hold the last message before the link has counted it as done, so the
    // count gets time of its own to reach 0.
    EXPECT_TRUE(waitUntil([&] { return link.waiting() == 0; }, 5000));

    // Values arrive as numbers, as given.
    for (const auto &m : rig.sub.messages()) {
        if (m.topic != QLatin1String("bench/2/reading"))
            continue;
        const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
        // Seq 50 was submitted as raw 10050 and must arrive as 10.05; the 200 of address 2 must
        // arrive as 0.2.
        EXPECT_DOUBLE_EQ(o["voltage_V"].toDouble(), (10000 + o["seq"].toInteger()) / 1000.0);
        EXPECT_DOUBLE_EQ(o["current_mA"].toDouble(), 0.2);
    }
    EXPECT_EQ(retained(rig.broker.port(), "bench/status"), QByteArray("online"));
    EXPECT_TRUE(waitUntil(
        [&] {
            // The retained state is fetched again at each poll. A missing or unparsable one
            // becomes an empty object, whose answering reads as false, so the wait simply goes on.
            const QJsonObject s =
                QJsonDocument::fromJson(retained(rig.broker.port(), "bench/1/state")).object();
            return s["answering"].toBool() && s["reading"].toObject()["seq"].toInteger() == 50;
        },
        5000));

    link.setAnswering(2, false);
    EXPECT_TRUE(waitUntil(
        [&] {
            const QJsonObject s =
                QJsonDocument::fromJson(retained(rig.broker.port(), "bench/2/state")).object();
            // contains is needed here: a missing key also reads as false, and an empty reply would
            // pass for a module that does not answer.
            return s.contains("answering") && !s["answering"].toBool();
        },
        5000));

    link.stop();
    // Read once, with no polling, so stop() must have got the offline status to the broker before
    // it returns.
    EXPECT_EQ(retained(rig.broker.port(), "bench/status"), QByteArray("offline"));
    EXPECT_EQ(log.count("connected to 127.0.0.1:"), 1) << log.all();
}

TEST(Broker, RestartMidRunLosesNoSeq)
{
    BrokerRig rig;
    ASSERT_TRUE(rig.start("rack"));
    MqttLink link(configFor(rig.broker.port(), "rack"));
    Lines log(link);
    ASSERT_TRUE(started(link, rig.dir.filePath("spool")));

    // Two modules at 20 ms, through the whole outage.
    qint64 seq = 0;
    // A QTimer fires only while this thread handles events, so readings are submitted inside the
    // waits and seq stands still between them.
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        ++seq;
        link.submit(reading(1, seq));
        link.submit(reading(2, seq));
    });
    tick.start(20);
    // Ten seqs of slack, 40 of 50, so the broker is stopped in the middle of the flow rather than
    // after a pause in which all was delivered.
    ASSERT_TRUE(waitUntil([&] { return seq >= 50 && allDelivered(rig.sub, 2, 40); }, 10000));
    rig.broker.stop();
    const qint64 atStop = seq;
    ASSERT_TRUE(waitUntil([&] { return log.count("lost the broker") == 1; }, 5000)) << log.all();
    // Several seconds down; readings keep coming and wait in the spool.
    waitUntil([&] { return seq >= atStop + 150; }, 10000);
    // 150 ticks of two modules are about 300 readings over 3 seconds, so more than 100 waiting
    // leaves ample room. This also catches the wait above running out, as its result is not
    // checked.
    EXPECT_GT(link.waiting(), 100);
    ASSERT_TRUE(rig.broker.start(rig.dir.path())) << rig.broker.log().toStdString();
    ASSERT_TRUE(waitUntil([&] { return log.count("is back after") == 1; }, 10000)) << log.all();
    waitUntil([&] { return seq >= atStop + 250; }, 10000);
    // Stopped before the final check, because seq is its target and would otherwise keep moving.
    tick.stop();
    EXPECT_TRUE(waitUntil([&] { return allDelivered(rig.sub, 2, seq); }, 15000))
        << missing(rig.sub, 2, seq).toStdString();
    EXPECT_TRUE(waitUntil([&] { return link.waiting() == 0; }, 5000));
    EXPECT_EQ(log.count("lost the broker"), 1) << log.all();
    EXPECT_EQ(log.count("is back after"), 1) << log.all();
    // The retries while it was down add no lines of their own.
    EXPECT_EQ(log.count("cannot reach"), 0) << log.all();

    EXPECT_EQ(retained(rig.broker.port(), "rack/status"), QByteArray("online"));
    EXPECT_TRUE(waitUntil(
        [&] {
            const QJsonObject s =
                QJsonDocument::fromJson(retained(rig.broker.port(), "rack/2/state")).object();
            // The state must end on the newest seq; a reading from the backlog must not be what
            // stays retained.
            return s["reading"].toObject()["seq"].toInteger() == seq;
        },
        5000));
}

TEST(Broker, WrongPasswordIsOneLineAndReadingsWait)
{
    QTemporaryDir dir;
    const QString pwFile = dir.filePath("passwd");
    ASSERT_TRUE(run("mosquitto_passwd", {"-b", "-c", pwFile, "bench", "right-one"}));
    Broker broker;
    broker.setExtraConfig(
        {QStringLiteral("password_file %1").arg(pwFile), QStringLiteral("allow_anonymous false")});
    ASSERT_TRUE(broker.start(dir.path()));

    QFile wrong(dir.filePath("wrong"));
    ASSERT_TRUE(wrong.open(QIODevice::WriteOnly));
    wrong.write("not-the-one\n");
    wrong.close();
    MqttLink link(configFor(broker.port(), "pw",
                            {"--mqtt-user", "bench", "--mqtt-password-file", wrong.fileName()}));
    Lines log(link);
    ASSERT_TRUE(started(link, dir.filePath("spool")));
    for (int seq = 1; seq <= 10; ++seq)
        link.submit(reading(1, seq));
    ASSERT_TRUE(waitUntil([&] { return log.count("refused the login") == 1; }, 10000)) << log.all();
    // Several retries later: still the one line, nothing lost, no password shown.
    EXPECT_TRUE(waitUntil([&] { return broker.log().count("not authorised") >= 3; }, 15000))
        << broker.log().toStdString();
    // Counted only once the broker has logged three refusals; without those retries a single line
    // would prove nothing.
    EXPECT_EQ(log.count("refused the login"), 1) << log.all();
    // Besides the refusal, one other line is allowed in the whole run, so a retry reported in
    // different words fails here too.
    EXPECT_EQ(log.lines.size(), 2) << log.all();
    EXPECT_FALSE(log.all().find("not-the-one") != std::string::npos);
    EXPECT_EQ(link.waiting(), 10);
    link.stop();
}

TEST(Broker, TlsWithTestCertificatesAndAnUnverifiableOne)
{
    QTemporaryDir dir;
    Certificates good, other;
    ASSERT_TRUE(makeCertificates(dir.path(), "lab", &good));
    ASSERT_TRUE(makeCertificates(dir.path(), "stranger", &other));
    Broker broker;
    // With require_certificate the broker also turns away clients without a certificate its CA
    // signed, so the subscriber needs the client files as much as the link does.
    broker.setExtraConfig({"cafile " + good.caCert, "certfile " + good.serverCert,
                           "keyfile " + good.serverKey, "require_certificate true"});
    ASSERT_TRUE(broker.start(dir.path())) << broker.log().toStdString();
    const QStringList tlsArgs = {"--cafile",      good.caCert, "--cert",
                                 good.clientCert, "--key",     good.clientKey};
    Subscriber sub;
    ASSERT_TRUE(sub.start(broker.port(), "tls/#", "tls/probe", tlsArgs))
        << broker.log().toStdString();

    {
        MqttLink link(configFor(broker.port(), "tls",
                                {"--mqtt-ca", good.caCert, "--mqtt-cert", good.clientCert,
                                 "--mqtt-key", good.clientKey},
                                true));
        ASSERT_TRUE(started(link, dir.filePath("spool-good")));
        for (int seq = 1; seq <= 20; ++seq)
            link.submit(reading(1, seq));
        EXPECT_TRUE(waitUntil([&] { return allDelivered(sub, 1, 20); }, 10000))
            << missing(sub, 1, 20).toStdString();
        link.stop();
    }

    // A broker whose certificate the given CA did not sign.
    MqttLink link(configFor(
        broker.port(), "tls2",
        {"--mqtt-ca", other.caCert, "--mqtt-cert", other.clientCert, "--mqtt-key", other.clientKey},
        true));
    Lines log(link);
    ASSERT_TRUE(started(link, dir.filePath("spool-bad")));
    link.submit(reading(1, 1));
    ASSERT_TRUE(waitUntil([&] { return log.count("could not be verified") == 1; }, 10000))
        << log.all();
    // The condition is never true, so this is a plain wait of 3 seconds during which the link can
    // go on retrying.
    waitUntil([&] { return false; }, 3000); // a few retries
    EXPECT_EQ(log.count("could not be verified"), 1) << log.all();
    EXPECT_EQ(link.waiting(), 1);
    link.stop();

    // Without --mqtt-ca the system's store is used, and it does not know the
    // test's CA: verification is on by default.
    MqttLink plain(configFor(broker.port(), "tls3", {}, true));
    Lines plainLog(plain);
    ASSERT_TRUE(started(plain, dir.filePath("spool-plain")));
    plain.submit(reading(1, 1));
    EXPECT_TRUE(waitUntil(
        [&] { return plainLog.count("could not be verified against the system's CA store") == 1; },
        10000))
        << plainLog.all();
    EXPECT_EQ(plain.waiting(), 1);
    plain.stop();
}

TEST(Broker, FullSpoolIsOneLine)
{
    QTemporaryDir dir;
    const int port = freePort(); // no broker there
    MqttLink link(configFor(port, "cap", {"--mqtt-spool-max", "64K"}));
    Lines log(link);
    ASSERT_TRUE(started(link, dir.filePath("spool")));
    for (int seq = 1; seq <= 1000; ++seq)
        link.submit(reading(1, seq));
    ASSERT_TRUE(waitUntil([&] { return log.count("reached its cap of 64") == 1; }, 5000))
        << log.all();
    const qint64 kept = link.waiting();
    // Both bounds follow from the 65536 bytes: under 1000 kept means a reading takes more than
    // about 65 bytes, over 100 means less than about 655. A much shorter or longer payload would
    // need other numbers.
    EXPECT_GT(kept, 100);
    EXPECT_LT(kept, 1000);
    EXPECT_LE(QFileInfo(link.spoolPath()).size(), 64 * 1024);
    link.stop();
    // Counted again after stop(), so neither the readings refused after the first nor the shutdown
    // may repeat the line.
    EXPECT_EQ(log.count("reached its cap"), 1) << log.all();
}

namespace
{

QString feederProgram()
{
    return QStringLiteral(QUORVEL_MQTT_FEEDER);
}

// "<address> <seq>" lines printed by the feeder.
QMap<int, QSet<qint64>> printed(const QByteArray &out)
{
    // Lines without exactly two fields are passed over, among them the empty piece after the last
    // newline.
    QMap<int, QSet<qint64>> m;
    for (const QByteArray &line : out.split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() == 2)
            m[f[0].toInt()].insert(f[1].toLongLong());
    }
    return m;
}

} // namespace

TEST(Broker, PublisherKilledWhileBrokerDownDeliversEverythingAfterRestart)
{
    BrokerRig rig;
    ASSERT_TRUE(rig.start("kill"));
    const QString url = QStringLiteral("mqtt://127.0.0.1:%1").arg(rig.broker.port());
    // Shared by all three runs: the same spool and prefix let a later feeder take up what the
    // killed one left behind.
    const QStringList args = {
        "--mqtt",    url, "--prefix",   "kill", "--spool", rig.dir.filePath("spool"),
        "--modules", "2", "--interval", "10"};

    QProcess feeder;
    feeder.setProgram(feederProgram());
    // Far more than the test waits for, so the feeder is still at work when it is killed.
    feeder.setArguments(args + QStringList{"--count", "100000"});
    feeder.start();
    ASSERT_TRUE(feeder.waitForStarted(5000));
    QByteArray out;
    auto read = [&] {
        out += feeder.readAllStandardOutput();
        // The whole output is parsed again each time, so a line split between two reads is put
        // together.
        return printed(out);
    };
    ASSERT_TRUE(waitUntil([&] { return read().value(2).size() >= 30; }, 10000));
    rig.broker.stop();
    // Readings spooled while the broker is away, then the publisher dies.
    const int before = int(read().value(2).size());
    ASSERT_TRUE(waitUntil([&] { return read().value(2).size() >= before + 100; }, 10000));
    ::kill(pid_t(feeder.processId()), SIGKILL);
    ASSERT_TRUE(feeder.waitForFinished(5000));
    // Read after the process has ended, to pick up what was still in the pipe. From here on, each
    // seq printed counts as promised and has to be delivered.
    const auto written = read();
    // Proves that readings were still undelivered at the kill; otherwise the restart would have
    // nothing to show.
    EXPECT_LT(seqsByAddress(rig.sub.messages()).value(2).size(), written.value(2).size());

    ASSERT_TRUE(rig.broker.start(rig.dir.path()));
    QProcess again;
    // Asked for no readings of its own, this run has only the spool to deliver and must then end
    // by itself with exit code 0.
    again.start(feederProgram(), args + QStringList{"--count", "0"});
    ASSERT_TRUE(again.waitForFinished(30000)) << again.readAllStandardError().constData();
    EXPECT_EQ(again.exitCode(), 0) << again.readAllStandardError().constData();
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto got = seqsByAddress(rig.sub.messages());
            // it.value() is a set, so contains asks whether all of its seqs have arrived; extra
            // ones are fine.
            for (auto it = written.begin(); it != written.end(); ++it)
                if (!got.value(it.key()).contains(it.value()))
                    return false;
            return true;
        },
        10000));
    // At least 30 seqs before the broker stopped and 100 after, counted on module 2, make 130;
    // module 1 has to have kept pace.
    EXPECT_GE(written.value(1).size(), 130);
    EXPECT_EQ(retained(rig.broker.port(), "kill/status"), QByteArray("offline"));

    // Killed while connected: the broker's last will says so.
    QProcess third;
    third.start(feederProgram(), args + QStringList{"--count", "100000"});
    // Online has to be seen first: the run before left offline retained, and the last wait would
    // pass at once on that old value.
    ASSERT_TRUE(waitUntil(
        [&] { return retained(rig.broker.port(), "kill/status", {}, 1000) == "online"; }, 10000));
    ::kill(pid_t(third.processId()), SIGKILL);
    ASSERT_TRUE(third.waitForFinished(5000));
    // SIGKILL leaves the feeder no chance to publish anything, so this offline can only come from
    // the broker, once it notices the connection is gone.
    EXPECT_TRUE(waitUntil(
        [&] { return retained(rig.broker.port(), "kill/status", {}, 1000) == "offline"; }, 10000));
}
