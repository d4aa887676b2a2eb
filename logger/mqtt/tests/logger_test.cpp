// quorvel-log with --mqtt on a simulated bus of two modules, against a real
// mosquitto: every workbook row has its message with equal values, and a
// logger killed while the broker is down delivers everything after a
// restart; and a bridged pair of brokers that both hear every reading.
#include "logger/mqtt/core/mqttconfig.h"
#include "testing/brokertest.h"
#include "testing/programrun.h"
#include "testing/readback.h"
#include "testing/simrunner.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

using namespace brokertest;

namespace
{

QString loggerProgram()
{
    return QStringLiteral(QUORVEL_LOG_PROGRAM);
}

struct Row {
    int serial = 0;
    QString time; // as openpyxl reads it: 2026-12-24T08:40:23
    double volts = 0, milliamps = 0, watts = 0;
};

// Every data row of every workbook in dir, by workbook file name.
QMap<QString, QList<Row>> workbookRows(const QString &dir)
{
    QMap<QString, QList<Row>> out;
    for (const QString &name : QDir(dir).entryList({"*.xlsx"}, QDir::Files)) {
        const ReadBook book = readBack(QDir(dir).filePath(name));
        if (!book.error.isEmpty()) {
            ADD_FAILURE() << "cannot read " << name.toStdString() << ": "
                          << book.error.toStdString();
            continue;
        }
        QList<Row> list;
        for (int r = 2; book.rows.contains(r); ++r)
            list.append({book.cell(r, 1).value.toInt(), book.cell(r, 2).value.toString(),
                         book.cell(r, 3).value.toDouble(), book.cell(r, 4).value.toDouble(),
                         book.cell(r, 5).value.toDouble()});
        out[name] = list;
    }
    return out;
}

// Reading messages by workbook and serial number.
QMap<QPair<QString, int>, QJsonObject> byRow(const QList<Subscriber::Message> &messages)
{
    QMap<QPair<QString, int>, QJsonObject> out;
    for (const auto &m : messages) {
        if (!m.topic.endsWith(QLatin1String("/reading")))
            continue;
        const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
        out.insert({o["book"].toString(), o["serial"].toInt()}, o);
    }
    return out;
}

// Rows without their message, or whose message tells other values.
QStringList unmatched(const QMap<QString, QList<Row>> &books,
                      const QMap<QPair<QString, int>, QJsonObject> &messages)
{
    QStringList out;
    for (auto b = books.begin(); b != books.end(); ++b) {
        for (const Row &r : b.value()) {
            const auto it = messages.find({b.key(), r.serial});
            if (it == messages.end()) {
                out << QStringLiteral("%1 row %2: no message").arg(b.key()).arg(r.serial);
                continue;
            }
            const QJsonObject &o = it.value();
            if (o["voltage_V"].toDouble() != r.volts || o["current_mA"].toDouble() != r.milliamps ||
                o["power_W"].toDouble() != r.watts || !o["time"].toString().startsWith(r.time))
                out << QStringLiteral("%1 row %2: message %3")
                           .arg(b.key())
                           .arg(r.serial)
                           .arg(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
        }
    }
    return out;
}

int rowCount(const QMap<QString, QList<Row>> &books)
{
    int n = 0;
    for (const auto &b : books)
        n += int(b.size());
    return n;
}

// quorvel-log, its stdout and stderr as one text.
class Logger : public ProgramRun
{
public:
    Logger() : ProgramRun(Channels::Merged) {}
    bool start(const QStringList &args) { return ProgramRun::start(loggerProgram(), args); }
    QString output()
    {
        collect();
        return log();
    }
    // SIGTERM and the exit status, or -1.
    int stop() { return ProgramRun::stop(SIGTERM, 20000); }
    void kill() { ProgramRun::stop(SIGKILL, 5000); }
};

// Readings of one module; with a run given, only those of that run (or,
// with inRun false, of any other).
int readingsOf(Subscriber &sub, int address, const QString &run = {}, bool inRun = true)
{
    int n = 0;
    const QString topic = QStringLiteral("/%1/reading").arg(address);
    for (const auto &m : sub.messages()) {
        if (!m.topic.endsWith(topic))
            continue;
        if (!run.isEmpty() &&
            (QJsonDocument::fromJson(m.payload).object()["run"].toString() == run) != inRun)
            continue;
        ++n;
    }
    return n;
}

QString runOf(Subscriber &sub)
{
    for (const auto &m : sub.messages())
        if (m.topic.endsWith(QLatin1String("/reading")))
            return QJsonDocument::fromJson(m.payload).object()["run"].toString();
    return QString();
}

// A broker with a subscriber under one topic prefix, the simulated bus, and
// the folder the logger records into.
class LoggerMqtt : public ::testing::Test
{
protected:
    void startBrokerAndBus(const QString &prefix, const QStringList &simArgs,
                           const QStringList &brokerConfig = {},
                           const QStringList &subscriberArgs = {})
    {
        out = rig.dir.filePath("out");
        topicPrefix = prefix;
        rig.broker.setExtraConfig(brokerConfig);
        ASSERT_TRUE(rig.start(prefix, subscriberArgs));
        ASSERT_TRUE(sim.start(simArgs));
    }

    // quorvel-log polling `addresses` on the bus every 100 ms, recording into
    // out and publishing to the broker under the prefix.
    QStringList loggerArgs(const QString &addresses, const QStringList &more = {}) const
    {
        return QStringList{
                   "--port",        sim.slavePath(),
                   "--address",     addresses,
                   "--interval",    "100ms",
                   "--out",         out,
                   "--mqtt",        QStringLiteral("mqtt://127.0.0.1:%1").arg(rig.broker.port()),
                   "--mqtt-prefix", topicPrefix} +
               more;
    }

    BrokerRig rig;
    simtest::SimProcess sim;
    QString out, topicPrefix;
};

} // namespace

TEST_F(LoggerMqtt, EveryWorkbookRowHasItsMessage)
{
    ASSERT_NO_FATAL_FAILURE(startBrokerAndBus("e2e", {"--address", "1,2", "--drift"}));
    Logger logger;
    ASSERT_TRUE(logger.start(loggerArgs("1,2")));
    ASSERT_TRUE(waitUntil(
        [&] { return readingsOf(rig.sub, 1) >= 20 && readingsOf(rig.sub, 2) >= 20; }, 20000))
        << logger.output().toStdString();
    ASSERT_EQ(logger.stop(), 0) << logger.output().toStdString();

    const auto books = workbookRows(out);
    ASSERT_EQ(books.size(), 2);
    ASSERT_GE(rowCount(books), 40);
    EXPECT_TRUE(
        waitUntil([&] { return unmatched(books, byRow(rig.sub.messages())).isEmpty(); }, 10000))
        << unmatched(books, byRow(rig.sub.messages())).mid(0, 10).join('\n').toStdString();
    // One run, one workbook per module: seq is the row's serial number, and
    // no message lacks its row.
    const auto messages = byRow(rig.sub.messages());
    for (const QJsonObject &o : messages)
        EXPECT_EQ(o["seq"].toInteger(), o["serial"].toInt());
    EXPECT_EQ(messages.size(), rowCount(books));
    EXPECT_EQ(retained(rig.broker.port(), "e2e/status"), QByteArray("offline"));
    const QJsonObject state =
        QJsonDocument::fromJson(retained(rig.broker.port(), "e2e/2/state")).object();
    EXPECT_EQ(state["reading"].toObject()["serial"].toInt(), books.last().size());
    EXPECT_TRUE(logger.output().contains("MQTT: connected to")) << logger.output().toStdString();
}

TEST_F(LoggerMqtt, KilledWhileTheBrokerIsDownDeliversEverythingAfterARestart)
{
    ASSERT_NO_FATAL_FAILURE(startBrokerAndBus("k", {"--address", "1,2", "--drift"}));
    const QStringList args = loggerArgs("1,2");
    {
        Logger logger;
        ASSERT_TRUE(logger.start(args));
        ASSERT_TRUE(waitUntil([&] { return readingsOf(rig.sub, 2) >= 5; }, 20000))
            << logger.output().toStdString();
        rig.broker.stop();
        ASSERT_TRUE(waitUntil([&] { return logger.output().contains("lost the broker"); }, 10000))
            << logger.output().toStdString();
        // Readings recorded while the broker is away wait in the spool.
        const QString spool = QDir(out).filePath(
            QDir(out).entryList({"mqtt-spool-*.log"}, QDir::Files).value(0, "none"));
        ASSERT_TRUE(waitUntil(
            [&] {
                QFile f(spool);
                return f.open(QIODevice::ReadOnly) && f.readAll().count("\nP\t") >= 20;
            },
            20000))
            << spool.toStdString();
        logger.kill();
    }
    const QString firstRun = runOf(rig.sub);
    ASSERT_FALSE(firstRun.isEmpty());
    ASSERT_TRUE(rig.broker.start(rig.dir.path()));
    Logger again;
    ASSERT_TRUE(again.start(args));
    // The second run records and publishes for both modules.
    ASSERT_TRUE(waitUntil(
        [&] {
            return readingsOf(rig.sub, 1, firstRun, false) >= 3 &&
                   readingsOf(rig.sub, 2, firstRun, false) >= 3;
        },
        20000))
        << again.output().toStdString();
    ASSERT_EQ(again.stop(), 0) << again.output().toStdString();

    // The recovered workbooks of the first run and those of the second.
    const auto books = workbookRows(out);
    ASSERT_GE(books.size(), 4) << again.output().toStdString();
    // The one reading a kill may cost the broker: a book's last row of the
    // killed run, when the kill fell between its journal line and its spool
    // line, microseconds apart. Any other row without its message is lost.
    const auto lost = [&] {
        const auto messages = byRow(rig.sub.messages());
        QSet<QString> killedRun;
        for (const QJsonObject &o : messages)
            if (o["run"].toString() == firstRun)
                killedRun.insert(o["book"].toString());
        QMap<QString, QList<Row>> judged = books;
        for (auto b = judged.begin(); b != judged.end(); ++b)
            if (killedRun.contains(b.key()) && !b.value().isEmpty() &&
                !messages.contains({b.key(), b.value().last().serial}))
                b.value().removeLast();
        return unmatched(judged, messages);
    };
    EXPECT_TRUE(waitUntil([&] { return lost().isEmpty(); }, 15000))
        << lost().mid(0, 10).join('\n').toStdString();
    EXPECT_TRUE(again.output().contains("recovered")) << again.output().toStdString();
}

TEST_F(LoggerMqtt, RefusedLoginKeepsRecordingAndThePasswordFromTheEnvironmentWorks)
{
    const QString pwFile = rig.dir.filePath("passwd");
    ASSERT_TRUE(run("mosquitto_passwd", {"-b", "-c", pwFile, "rack", "s3cret-pw"}));
    ASSERT_NO_FATAL_FAILURE(startBrokerAndBus("pw", {"--address", "1"},
                                              {"password_file " + pwFile, "allow_anonymous false"},
                                              {"-u", "rack", "-P", "s3cret-pw"}));
    const QStringList args = loggerArgs("1", {"--mqtt-user", "rack"});
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QUORVEL_MQTT_PASSWORD", "wrong-pw");
        Logger logger;
        logger.setEnvironment(env);
        ASSERT_TRUE(logger.start(args));
        ASSERT_TRUE(waitUntil([&] { return logger.output().contains("refused the login"); }, 10000))
            << logger.output().toStdString();
        // Retries go on without more lines, and so does recording.
        ASSERT_TRUE(
            waitUntil([&] { return rig.broker.log().count("not authorised") >= 3; }, 15000));
        ASSERT_EQ(logger.stop(), 0) << logger.output().toStdString();
        EXPECT_EQ(logger.output().count("refused the login"), 1) << logger.output().toStdString();
        EXPECT_FALSE(logger.output().contains("wrong-pw"));
        EXPECT_TRUE(logger.output().contains("stay in the spool")) << logger.output().toStdString();
    }
    const int recorded = rowCount(workbookRows(out));
    EXPECT_GT(recorded, 3);
    EXPECT_TRUE(byRow(rig.sub.messages()).isEmpty());

    // The right password: what the first run recorded arrives too.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUORVEL_MQTT_PASSWORD", "s3cret-pw");
    Logger again;
    again.setEnvironment(env);
    ASSERT_TRUE(again.start(args));
    ASSERT_TRUE(
        waitUntil([&] { return int(byRow(rig.sub.messages()).size()) >= recorded + 3; }, 20000))
        << again.output().toStdString();
    ASSERT_EQ(again.stop(), 0) << again.output().toStdString();
    const auto books = workbookRows(out);
    EXPECT_TRUE(
        waitUntil([&] { return unmatched(books, byRow(rig.sub.messages())).isEmpty(); }, 10000))
        << unmatched(books, byRow(rig.sub.messages())).mid(0, 10).join('\n').toStdString();
}

namespace
{

// Retained messages under a filter, as a client that subscribes sees them.
QMap<QString, QByteArray> retainedUnder(int port, const QString &filter)
{
    QByteArray out;
    run(QStringLiteral("mosquitto_sub"),
        {"-h", "127.0.0.1", "-p", QString::number(port), "-t", filter, "-v", "--retained-only",
         "-W", "1"},
        5000, &out);
    QMap<QString, QByteArray> messages;
    for (const QByteArray &line : out.split('\n')) {
        const qsizetype sp = line.indexOf(' ');
        if (sp > 0 && !line.startsWith("Timed out"))
            messages.insert(QString::fromUtf8(line.left(sp)), line.mid(sp + 1));
    }
    return messages;
}

QJsonObject retainedJson(int port, const QString &topic)
{
    return QJsonDocument::fromJson(retained(port, topic)).object();
}

// The environment of a test's own ports folder, for the simulator's --link.
QProcessEnvironment portsEnvironment(const QString &dir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", QDir(dir).filePath("config"));
    return env;
}

} // namespace

// The port lost, a module that never answers, a module from an earlier run:
// the retained topics say what holds, within an interval, and the health
// topic tells the rest.
TEST_F(LoggerMqtt, TheBrokerHearsTheTruth)
{
    ASSERT_NO_FATAL_FAILURE(startBrokerAndBus("truth", {"--address", "9"}));
    const int port = rig.broker.port();
    // Left by a run that polled module 9.
    ASSERT_TRUE(run("mosquitto_pub", {"-h", "127.0.0.1", "-p", QString::number(port), "-r", "-t",
                                      "truth/9/state", "-m", "{\"v\":1,\"answering\":true}"}));
    ASSERT_FALSE(retained(port, "truth/9/state").isEmpty());

    const QProcessEnvironment env = portsEnvironment(rig.dir.path());
    auto bus = std::make_unique<simtest::SimProcess>();
    bus->process().setProcessEnvironment(env);
    ASSERT_TRUE(bus->start({"--address", "1,2", "--silent", "2", "--link", "COM6"}));
    Logger logger;
    logger.setEnvironment(env);
    QStringList args = loggerArgs("1,2");
    args[args.indexOf("--port") + 1] = "COM6";
    ASSERT_TRUE(logger.start(args));

    ASSERT_TRUE(
        waitUntil([&] { return retainedJson(port, "truth/1/state")["answering"].toBool(); }, 10000))
        << logger.output().toStdString();
    // The module that never answers says so; the one of another run is gone.
    EXPECT_TRUE(waitUntil(
        [&] {
            const QJsonObject s = retainedJson(port, "truth/2/state");
            return s.contains("answering") && !s["answering"].toBool(true);
        },
        5000));
    EXPECT_TRUE(waitUntil(
        [&] { return !retainedUnder(port, "truth/+/state").contains("truth/9/state"); }, 5000));

    QJsonObject health = retainedJson(port, "truth/health");
    ASSERT_EQ(health["modules"].toArray().size(), 2) << logger.output().toStdString();
    EXPECT_TRUE(health["port"].toObject()["open"].toBool());
    EXPECT_TRUE(health["spool_readings"].isDouble());
    EXPECT_EQ(health["interval_ms"].toInt(), 100);
    EXPECT_FALSE(health["version"].toString().isEmpty());

    // The adapter pulled: within an interval (and the time to notice) every
    // module is not answering, and keeps its last reading with its time.
    const QJsonObject before = retainedJson(port, "truth/1/state")["reading"].toObject();
    ASSERT_FALSE(before["time"].toString().isEmpty());
    ASSERT_TRUE(bus->stop());
    bus.reset();
    QElapsedTimer lost;
    lost.start();
    ASSERT_TRUE(waitUntil(
        [&] { return !retainedJson(port, "truth/1/state")["answering"].toBool(true); }, 5000))
        << logger.output().toStdString();
    EXPECT_LT(lost.elapsed(), 1500);
    const QJsonObject frozen = retainedJson(port, "truth/1/state")["reading"].toObject();
    EXPECT_FALSE(frozen["time"].toString().isEmpty());
    EXPECT_GE(frozen["seq"].toInteger(), before["seq"].toInteger());
    EXPECT_TRUE(waitUntil(
        [&] {
            const QJsonObject p = retainedJson(port, "truth/health")["port"].toObject();
            return !p["open"].toBool(true) && !p["reason"].toString().isEmpty();
        },
        5000));

    // Given back: the next reading says it answers again.
    simtest::SimProcess again;
    again.process().setProcessEnvironment(env);
    ASSERT_TRUE(again.start({"--address", "1,2", "--silent", "2", "--link", "COM6"}));
    EXPECT_TRUE(
        waitUntil([&] { return retainedJson(port, "truth/1/state")["answering"].toBool(); }, 10000))
        << logger.output().toStdString();
    ASSERT_EQ(logger.stop(), 0) << logger.output().toStdString();
}

// A clean exit: what is in flight is acknowledged first, then one "offline";
// with a broker that stops answering, the exit still comes in its time and
// the readings stay in the spool.
TEST_F(LoggerMqtt, CleanExitWaitsForTheBrokerBoundedly)
{
    ASSERT_NO_FATAL_FAILURE(startBrokerAndBus("bye", {"--address", "1,2"}));
    const QStringList args = loggerArgs("1,2", {"--mqtt-client-id", "bye-logger"});
    {
        Logger logger;
        ASSERT_TRUE(logger.start(args));
        ASSERT_TRUE(waitUntil([&] { return readingsOf(rig.sub, 2) >= 10; }, 20000))
            << logger.output().toStdString();
        ASSERT_EQ(logger.stop(), 0) << logger.output().toStdString();
        EXPECT_FALSE(logger.output().contains("stay in the spool"))
            << logger.output().toStdString();
    }
    // Every reading of the spool acknowledged: no data line without its mark.
    QFile spool(QDir(out).filePath("mqtt-spool-bye-logger.log"));
    ASSERT_TRUE(spool.open(QIODevice::ReadOnly));
    QSet<QByteArray> open;
    for (const QByteArray &line : spool.readAll().split('\n')) {
        const QList<QByteArray> f = line.split('\t');
        if (f.size() >= 2 && f[0] == "P")
            open.insert(f[1]);
        else if (f.size() == 2 && f[0] == "A")
            open.remove(f[1]);
    }
    EXPECT_TRUE(open.isEmpty()) << open.size();
    spool.close();
    // One goodbye and no will: the broker saw a client leave, not die.
    QTest::qWait(500);
    int offline = 0;
    for (const auto &m : rig.sub.messages())
        if (m.topic == "bye/status" && m.payload == "offline")
            ++offline;
    EXPECT_EQ(offline, 1);
    for (const char *unclean : {"bye-logger disconnected due to",
                                "bye-logger closed its connection", "error on client bye-logger"})
        EXPECT_FALSE(rig.broker.log().contains(unclean)) << rig.broker.log().toStdString();
    EXPECT_TRUE(rig.broker.log().contains("Client bye-logger disconnected."))
        << rig.broker.log().toStdString();

    // A broker that takes the connection but no longer answers.
    Logger logger;
    ASSERT_TRUE(logger.start(args));
    ASSERT_TRUE(waitUntil([&] { return logger.output().contains("MQTT: connected"); }, 10000));
    QTest::qWait(300);
    ::kill(rig.broker.pid(), SIGSTOP);
    QTest::qWait(500);
    QElapsedTimer stopping;
    stopping.start();
    const int status = logger.stop();
    const qint64 took = stopping.elapsed();
    ::kill(rig.broker.pid(), SIGCONT);
    EXPECT_EQ(status, 0) << logger.output().toStdString();
    EXPECT_LT(took, 4500) << logger.output().toStdString();
    EXPECT_TRUE(logger.output().contains("stay in the spool")) << logger.output().toStdString();
}

// Two loggers that were given one client id take the connection from each
// other: each says so once, naming the id and the option, and backs off.
TEST_F(LoggerMqtt, ATakeOverIsToldOnceAndBackedOff)
{
    ASSERT_NO_FATAL_FAILURE(startBrokerAndBus("twin", {"--address", "1"}));
    simtest::SimProcess otherBus;
    ASSERT_TRUE(otherBus.start({"--address", "1"}));
    const QString mqtt = QStringLiteral("mqtt://127.0.0.1:%1").arg(rig.broker.port());
    Logger a, b;
    ASSERT_TRUE(a.start(loggerArgs("1", {"--mqtt-client-id", "bench-twin"})));
    ASSERT_TRUE(b.start({"--port", otherBus.slavePath(), "--address", "1", "--interval", "100ms",
                         "--out", rig.dir.filePath("out-b"), "--mqtt", mqtt, "--mqtt-prefix",
                         "twin/b", "--mqtt-client-id", "bench-twin"}));
    const char *told = "another client uses the client id 'bench-twin'";
    ASSERT_TRUE(
        waitUntil([&] { return a.output().contains(told) && b.output().contains(told); }, 20000))
        << a.output().toStdString() << b.output().toStdString();
    const int takenBefore = int(rig.broker.log().count("already connected"));
    QTest::qWait(8000);
    const int taken = int(rig.broker.log().count("already connected")) - takenBefore;
    ASSERT_EQ(a.stop(), 0);
    ASSERT_EQ(b.stop(), 0);
    // Without the backoff, two every 250 ms: 64 in those 8 s.
    EXPECT_LE(taken, 8) << rig.broker.log().toStdString();
    for (Logger *l : {&a, &b}) {
        EXPECT_EQ(l->output().count(told), 1) << l->output().toStdString();
        EXPECT_TRUE(l->output().contains("--mqtt-client-id"));
        EXPECT_LE(l->output().count("MQTT: "), 8) << l->output().toStdString();
    }
}

// A broker that closes the connection at the first message it will not
// take: reconnects slow down, and the log does not fill with them.
TEST_F(LoggerMqtt, ABrokerThatDropsEveryConnectionIsNotHammered)
{
    ASSERT_NO_FATAL_FAILURE(startBrokerAndBus("drop", {"--address", "1"}, {"max_packet_size 100"}));
    Logger logger;
    ASSERT_TRUE(logger.start(loggerArgs("1")));
    ASSERT_TRUE(waitUntil([&] { return logger.output().contains("keeps closing"); }, 20000))
        << logger.output().toStdString() << rig.broker.log().toStdString();
    const int before = int(rig.broker.log().count("New client connected"));
    QTest::qWait(8000);
    const int connects = int(rig.broker.log().count("New client connected")) - before;
    ASSERT_EQ(logger.stop(), 0) << logger.output().toStdString();
    EXPECT_LE(connects, 3) << rig.broker.log().toStdString();
    EXPECT_LE(logger.output().count("MQTT: "), 6) << logger.output().toStdString();
    EXPECT_TRUE(logger.output().contains("stay in the spool")) << logger.output().toStdString();
}

// A name server that takes 30 s for the broker's name: polling starts at
// once, and SIGTERM ends the logger in its usual time.
TEST_F(LoggerMqtt, ASlowNameServerHoldsUpNothing)
{
    ASSERT_NO_FATAL_FAILURE(startBrokerAndBus("slow", {"--address", "1"}));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LD_PRELOAD", QStringLiteral(QUORVEL_NAMESHIM));
    env.insert("QUORVEL_SLOW_NAME", "broker.slow.test");
    env.insert("QUORVEL_SLOW_NAME_MS", "30000");
    // A sanitizer build wants its runtime first; the shim only wraps one call.
    env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
    Logger logger;
    logger.setEnvironment(env);
    QElapsedTimer clock;
    clock.start();
    QStringList args = loggerArgs("1", {"--print", "jsonl"});
    args[args.indexOf("--mqtt") + 1] = "mqtt://broker.slow.test:1883";
    ASSERT_TRUE(logger.start(args));
    ASSERT_TRUE(waitUntil([&] { return logger.output().count("\"address\":1") >= 3; }, 5000))
        << logger.output().toStdString();
    EXPECT_LT(clock.elapsed(), 4000);
    clock.start();
    EXPECT_EQ(logger.stop(), 0) << logger.output().toStdString();
    EXPECT_LT(clock.elapsed(), 3000) << logger.output().toStdString();
}

// One spool, one logger; a spool path that is a FIFO is refused at once.
TEST_F(LoggerMqtt, ASpoolOfItsOwn)
{
    ASSERT_NO_FATAL_FAILURE(startBrokerAndBus("own", {"--address", "1"}));
    const QString spoolDir = rig.dir.filePath("spool");
    Logger first;
    ASSERT_TRUE(
        first.start(loggerArgs("1", {"--mqtt-client-id", "same", "--mqtt-spool", spoolDir})));
    ASSERT_TRUE(waitUntil([&] { return readingsOf(rig.sub, 1) >= 2; }, 10000))
        << first.output().toStdString();
    simtest::SimProcess otherBus;
    ASSERT_TRUE(otherBus.start({"--address", "1"}));
    Logger second;
    ASSERT_TRUE(second.start({"--port", otherBus.slavePath(), "--address", "1", "--out",
                              rig.dir.filePath("out-2"), "--mqtt",
                              QStringLiteral("mqtt://127.0.0.1:%1").arg(rig.broker.port()),
                              "--mqtt-client-id", "same", "--mqtt-spool", spoolDir}));
    EXPECT_EQ(second.finished(10000), 1) << second.output().toStdString();
    const QStringList said = second.output().split('\n', Qt::SkipEmptyParts).filter("quorvel-log:");
    ASSERT_EQ(said.size(), 1) << second.output().toStdString();
    EXPECT_TRUE(said[0].contains("--mqtt-spool") && said[0].contains("in use"))
        << said[0].toStdString();
    ASSERT_EQ(first.stop(), 0) << first.output().toStdString();

    const QString fifoDir = rig.dir.filePath("fifo");
    ASSERT_TRUE(QDir().mkpath(fifoDir));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifoDir + "/mqtt-spool-f.log").constData(), 0600), 0);
    Logger third;
    ASSERT_TRUE(third.start(loggerArgs("1", {"--mqtt-client-id", "f", "--mqtt-spool", fifoDir})));
    EXPECT_EQ(third.finished(10000), 1) << third.output().toStdString();
    EXPECT_TRUE(third.output().contains("--mqtt-spool: the spool") &&
                third.output().contains("a FIFO"))
        << third.output().toStdString();
}

namespace
{

// Home Assistant's view of the configs: every template rendered by Jinja2
// over the retained state it reads.
QJsonObject renderedByJinja(const QMap<QString, QByteArray> &configs,
                            const QMap<QString, QByteArray> &states)
{
    QJsonObject c, s;
    for (auto it = configs.begin(); it != configs.end(); ++it)
        c.insert(it.key(), QString::fromUtf8(it.value()));
    for (auto it = states.begin(); it != states.end(); ++it)
        s.insert(it.key(), QString::fromUtf8(it.value()));
    QProcess p;
    p.start("/usr/bin/python3", {QStringLiteral(QUORVEL_RENDER_TEMPLATES)});
    if (!p.waitForStarted(5000))
        return {};
    p.write(QJsonDocument(QJsonObject{{"configs", c}, {"states", s}}).toJson());
    p.closeWriteChannel();
    if (!p.waitForFinished(20000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
}

} // namespace

// Every config of a discovery prefix, of any component.
QMap<QString, QByteArray> discoveryConfigs(int port, const QString &discoveryPrefix)
{
    return retainedUnder(port, discoveryPrefix + "/+/+/+/config");
}

// Home Assistant discovery: per module its measurements, its energy and
// charge and its diagnostics, rendering to what the retained state holds
// in their units and of kinds Home Assistant accepts; configs of modules no
// longer polled cleared, and everything sent again when Home Assistant says
// it is back.
TEST_F(LoggerMqtt, HomeAssistantFindsEveryModule)
{
    ASSERT_NO_FATAL_FAILURE(startBrokerAndBus("ha", {"--address", "1,2,3", "--drift"}));
    const int port = rig.broker.port();
    const QStringList discovery = {"--mqtt-discovery", "--mqtt-discovery-prefix", "hass"};
    QString node;
    {
        Subscriber order;
        ASSERT_TRUE(order.start(port, "hass/#", "hass/order"));
        Logger logger;
        ASSERT_TRUE(logger.start(loggerArgs("1,2,3", discovery)));
        ASSERT_TRUE(waitUntil([&] { return readingsOf(rig.sub, 3) >= 5; }, 15000))
            << logger.output().toStdString();
        // Per module 5 sensors and 4 diagnostics; the logger's port, cycle and spool.
        const auto configs = discoveryConfigs(port, "hass");
        ASSERT_EQ(configs.size(), 3 * 9 + 3) << QStringList(configs.keys()).join(' ').toStdString();
        const auto loggerConfigs = retainedUnder(port, "hass/binary_sensor/+/port/config");
        ASSERT_EQ(loggerConfigs.size(), 1);
        node = loggerConfigs.firstKey().section('/', 2, 2);
        QSet<QString> uniqueIds;
        for (auto it = configs.begin(); it != configs.end(); ++it) {
            EXPECT_EQ(it.key().section('/', 2, 2), node) << it.key().toStdString();
            uniqueIds << QJsonDocument::fromJson(it.value()).object()["unique_id"].toString();
        }
        EXPECT_EQ(uniqueIds.size(), configs.size());
        // The logger's device is announced before any module names it.
        int firstModule = -1, lastLogger = -1, i = 0;
        for (const auto &m : order.messages()) {
            if (m.topic.endsWith("/config") && !m.payload.isEmpty()) {
                const QString object = m.topic.section('/', 3, 3);
                if (object.startsWith('m') && firstModule < 0)
                    firstModule = i;
                if (!object.startsWith('m'))
                    lastLogger = i;
            }
            ++i;
        }
        EXPECT_GE(firstModule, 0);
        EXPECT_LT(lastLogger, firstModule);
        ASSERT_EQ(logger.stop(), 0) << logger.output().toStdString();

        // Read after the exit, so that the states no longer move.
        const auto states = retainedUnder(port, "ha/#");
        const QJsonObject device =
            QJsonDocument::fromJson(loggerConfigs.first()).object()["device"].toObject();
        EXPECT_EQ(device["identifiers"].toArray().first().toString(), node);
        for (auto it = configs.begin(); it != configs.end(); ++it) {
            if (it.key().section('/', 3, 3).startsWith('m')) {
                EXPECT_EQ(QJsonDocument::fromJson(it.value())
                              .object()["device"]
                              .toObject()["via_device"]
                              .toString(),
                          node);
            }
        }
        const QJsonObject view = renderedByJinja(configs, states);
        ASSERT_EQ(view.size(), configs.size());
        int energySensors = 0;
        for (auto it = view.begin(); it != view.end(); ++it) {
            SCOPED_TRACE(it.key().toStdString());
            const QJsonObject v = it.value().toObject();
            EXPECT_EQ(v["problems"].toArray(), QJsonArray())
                << QJsonDocument(v).toJson().constData();
            const QString object = it.key().section('/', 3, 3);
            const bool measured =
                QRegularExpression("^m\\d+_(voltage|current|power|energy|charge)$")
                    .match(object)
                    .hasMatch();
            // What fills the recorder is the measurements; the rest is
            // diagnostic, and only the port's connectivity shows unasked.
            EXPECT_EQ(v["diagnostic"].toBool(), !measured);
            EXPECT_EQ(v["enabled"].toBool(), measured || object == "port");
            const QJsonValue expected = v["expected"];
            const QString rendered = v["rendered"].toString();
            if (expected.isDouble()) {
                bool ok = false;
                EXPECT_DOUBLE_EQ(rendered.toDouble(&ok), expected.toDouble())
                    << rendered.toStdString();
                EXPECT_TRUE(ok) << rendered.toStdString();
            } else if (expected.isString()) {
                EXPECT_EQ(rendered, expected.toString());
            } else {
                EXPECT_EQ(rendered, QLatin1String("None"));
            }
            if (object.endsWith("_energy")) {
                ++energySensors;
                EXPECT_TRUE(expected.isDouble());
                EXPECT_GT(expected.toDouble(), 0);
            }
            if (measured) {
                EXPECT_EQ(v["availability"].toArray(),
                          (QJsonArray{"offline", "online"})); // the logger has said goodbye
            }
        }
        EXPECT_EQ(energySensors, 3);
    }

    // Module 3 taken off the bus, and a config left by some older setup.
    const QString stale = QStringLiteral("hass/sensor/%1/m9_power/config").arg(node);
    ASSERT_TRUE(run("mosquitto_pub", {"-h", "127.0.0.1", "-p", QString::number(port), "-r", "-t",
                                      stale, "-m", "{\"name\":\"old\"}"}));
    Subscriber watcher;
    ASSERT_TRUE(watcher.start(port, "hass/#", "hass/probe"));
    Logger logger;
    ASSERT_TRUE(logger.start(loggerArgs("1,2", discovery)));
    ASSERT_TRUE(
        waitUntil([&] { return discoveryConfigs(port, "hass").size() == 2 * 9 + 3; }, 10000))
        << QStringList(discoveryConfigs(port, "hass").keys()).join(' ').toStdString();
    const auto kept = discoveryConfigs(port, "hass");
    for (const QString &topic : kept.keys())
        EXPECT_FALSE(topic.contains("/m3_") || topic.contains("/m9_")) << topic.toStdString();

    // Home Assistant restarted: every config comes again.
    auto configMessages = [&] {
        int n = 0;
        for (const auto &m : watcher.messages())
            if (m.topic.endsWith("/config") && !m.payload.isEmpty())
                ++n;
        return n;
    };
    const int before = configMessages();
    ASSERT_TRUE(run("mosquitto_pub", {"-h", "127.0.0.1", "-p", QString::number(port), "-t",
                                      "hass/status", "-m", "online"}));
    EXPECT_TRUE(waitUntil([&] { return configMessages() >= before + 2 * 9 + 3; }, 5000)) << before;
    ASSERT_EQ(logger.stop(), 0) << logger.output().toStdString();
}

// One bus is one device in Home Assistant however its port is spelled
// (the default prefix holds the spelling); what an older version announced
// under its key of the machine and the prefix is cleared.
TEST_F(LoggerMqtt, OneBenchOneDevice)
{
    ASSERT_NO_FATAL_FAILURE(startBrokerAndBus("spell", {"--address", "9"}));
    const int port = rig.broker.port();
    const QProcessEnvironment env = portsEnvironment(rig.dir.path());
    simtest::SimProcess bus;
    bus.process().setProcessEnvironment(env);
    ASSERT_TRUE(bus.start({"--address", "1", "--link", "COM6"}));
    const QString linkPath = QDir(rig.dir.path()).filePath("config/quorvel/ports/COM6");
    ASSERT_TRUE(QFileInfo(linkPath).isSymLink());

    // Left by an older version on the first spelling: the key of the machine and
    // the prefix, under the port's binary sensor and a module's sensor.
    QString machine = QString::fromLatin1(QSysInfo::machineUniqueId());
    if (machine.isEmpty())
        machine = QSysInfo::machineHostName();
    const QString oldNode =
        "quorvel_" + benchKey(machine, defaultPrefix(QSysInfo::machineHostName(), "COM6"));
    for (const QString &topic : {"hass/sensor/" + oldNode + "/m1_voltage/config",
                                 "hass/binary_sensor/" + oldNode + "/port/config"})
        ASSERT_TRUE(run("mosquitto_pub", {"-h", "127.0.0.1", "-p", QString::number(port), "-r",
                                          "-t", topic, "-m", "{\"name\":\"old\"}"}));
    ASSERT_EQ(retainedUnder(port, "hass/+/" + oldNode + "/+/config").size(), 2);

    QStringList nodes;
    QStringList stateTopics;
    for (const QString &spelling : {QStringLiteral("COM6"), linkPath}) {
        SCOPED_TRACE(spelling.toStdString());
        Logger logger;
        logger.setEnvironment(env);
        ASSERT_TRUE(
            logger.start({"--port", spelling, "--address", "1", "--interval", "100ms", "--out", out,
                          "--mqtt", QStringLiteral("mqtt://127.0.0.1:%1").arg(port),
                          "--mqtt-discovery", "--mqtt-discovery-prefix", "hass"}));
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto c = retainedUnder(port, "hass/sensor/+/m1_energy/config");
                return c.size() == 1 && QJsonDocument::fromJson(c.first())
                                            .object()["state_topic"]
                                            .toString()
                                            .contains(portTopicLevel(spelling));
            },
            10000))
            << logger.output().toStdString();
        ASSERT_EQ(logger.stop(), 0) << logger.output().toStdString();
        const auto configs = discoveryConfigs(port, "hass");
        QSet<QString> here;
        for (auto it = configs.begin(); it != configs.end(); ++it)
            here << it.key().section('/', 2, 2);
        nodes << QStringList(here.begin(), here.end()).join(',');
        stateTopics << QJsonDocument::fromJson(configs.value("hass/sensor/" +
                                                             here.values().value(0) +
                                                             "/m1_voltage/config"))
                           .object()["state_topic"]
                           .toString();
    }
    // One node, never two; its configs follow the latest spelling's topics.
    ASSERT_EQ(nodes.size(), 2);
    EXPECT_EQ(nodes[0], nodes[1]);
    EXPECT_FALSE(nodes[0].contains(','));
    EXPECT_NE(nodes[0], oldNode);
    EXPECT_NE(stateTopics[0], stateTopics[1]);
    EXPECT_TRUE(retainedUnder(port, "hass/+/" + oldNode + "/+/config").isEmpty());
}

namespace
{

// The trapezoids over a workbook's rows, whose times are whole seconds:
// joules from the power column, coulombs from the current's.
QPair<double, double> workbookSums(const QList<Row> &rows)
{
    double joules = 0, coulombs = 0;
    for (qsizetype i = 1; i < rows.size(); ++i) {
        const double s = double(QDateTime::fromString(rows[i - 1].time, Qt::ISODate)
                                    .secsTo(QDateTime::fromString(rows[i].time, Qt::ISODate)));
        joules += (rows[i - 1].watts + rows[i].watts) / 2 * s;
        coulombs += (rows[i - 1].milliamps + rows[i].milliamps) / 2000 * s;
    }
    return {joules, coulombs};
}

QByteArray fetch(const QString &url)
{
    QByteArray out;
    run("/usr/bin/python3",
        {"-c",
         "import sys, urllib.request\n"
         "sys.stdout.buffer.write(urllib.request.urlopen(sys.argv[1], timeout=5).read())",
         url},
        10000, &out);
    return out;
}

// The value of the sample that starts with `name{labels}`, or NaN.
double metric(const QByteArray &text, const QByteArray &sample)
{
    for (const QByteArray &line : text.split('\n'))
        if (line.startsWith(sample + ' '))
            return line.mid(sample.size() + 1).toDouble();
    return std::nan("");
}

// The reading of `run` with the highest seq: where its sums ended.
QJsonObject lastReadingOf(Subscriber &sub, const QString &run)
{
    QJsonObject last;
    for (const auto &m : sub.messages()) {
        if (!m.topic.endsWith(QLatin1String("/reading")))
            continue;
        const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
        if (o["run"].toString() == run && o["seq"].toInteger() > last["seq"].toInteger())
            last = o;
    }
    return last;
}

QSet<QString> runsOf(Subscriber &sub)
{
    QSet<QString> runs;
    for (const auto &m : sub.messages())
        if (m.topic.endsWith(QLatin1String("/reading")))
            runs << QJsonDocument::fromJson(m.payload).object()["run"].toString();
    return runs;
}

double lifetimeJoulesIn(const QString &folder)
{
    const QStringList files = QDir(folder).entryList({"quorvel-totals-*.json"}, QDir::Files);
    if (files.size() != 1)
        return std::nan("");
    QFile f(QDir(folder).filePath(files[0]));
    if (!f.open(QIODevice::ReadOnly))
        return std::nan("");
    return QJsonDocument::fromJson(f.readAll())
        .object()["modules"]
        .toObject()["1"]
        .toObject()["energy_J"]
        .toDouble(std::nan(""));
}

} // namespace

// A steady module (0.48 W, 40 mA): the run's sums on the broker, in /metrics
// and on the chart sheet agree with the workbook's rows; the lifetime total
// goes on across a SIGKILL without counting anything twice, and starts
// again from 0, saying so, when its file was damaged.
TEST_F(LoggerMqtt, EnergyAddsUpAcrossKillsAndDamage)
{
    ASSERT_NO_FATAL_FAILURE(startBrokerAndBus("energy", {"--address", "9"}));
    const int port = rig.broker.port();
    const QProcessEnvironment env = portsEnvironment(rig.dir.path());
    std::unique_ptr<simtest::SimProcess> bus;
    const auto startBus = [&] {
        bus = std::make_unique<simtest::SimProcess>();
        bus->process().setProcessEnvironment(env);
        return bus->start({"--address", "1", "--values", "12000,40000,480", "--link", "COM6"});
    };
    ASSERT_TRUE(startBus());
    const QStringList args = {"--port",          "COM6",
                              "--address",       "1",
                              "--interval",      "100ms",
                              "--out",           out,
                              "--mqtt",          QStringLiteral("mqtt://127.0.0.1:%1").arg(port),
                              "--mqtt-prefix",   "energy",
                              "--http",          "127.0.0.1:0",
                              "--mqtt-discovery"};
    constexpr double Watts = 0.48;
    QSet<QString> seen;
    const auto newRun = [&] {
        for (const QString &r : runsOf(rig.sub))
            if (!seen.contains(r))
                return r;
        return QString();
    };
    // A logger on the bus, until a run the broker has not seen before has
    // this many readings; that run, or empty when it did not come.
    const auto startRun = [&](Logger &logger, int readings) {
        logger.setEnvironment(env);
        QString run;
        const bool came = logger.start(args) &&
                          waitUntil(
                              [&] {
                                  run = newRun();
                                  return !run.isEmpty() &&
                                         lastReadingOf(rig.sub, run)["seq"].toInteger() >= readings;
                              },
                              15000);
        return came ? run : QString();
    };
    const auto pageOf = [](Logger &l) {
        const auto m = QRegularExpression("on (http://[^ ]+/)").match(l.output());
        return m.hasMatch() ? m.captured(1) : QString();
    };

    // 1: a clean run, its module silenced before the end so the sums stand still.
    double firstJ = 0;
    {
        Logger logger;
        ASSERT_FALSE(startRun(logger, 25).isEmpty()) << logger.output().toStdString();
        ASSERT_TRUE(bus->stop());
        ASSERT_TRUE(waitUntil(
            [&] { return !retainedJson(port, "energy/1/state")["answering"].toBool(true); }, 5000));
        const QString page = pageOf(logger);
        ASSERT_FALSE(page.isEmpty()) << logger.output().toStdString();
        const QByteArray metrics = fetch(page + "metrics");
        const double runJ =
            metric(metrics, "quorvel_energy_joules_total{address=\"1\",scope=\"run\"}");
        const double runC =
            metric(metrics, "quorvel_charge_coulombs_total{address=\"1\",scope=\"run\"}");
        const double lifeJ =
            metric(metrics, "quorvel_energy_joules_total{address=\"1\",scope=\"lifetime\"}");
        const QJsonObject state = retainedJson(port, "energy/1/state")["reading"].toObject();
        ASSERT_EQ(logger.stop(), 0) << logger.output().toStdString();
        EXPECT_TRUE(
            logger.output().contains(QStringLiteral("this run %1 Wh").arg(runJ / 3600, 0, 'f', 6)))
            << logger.output().toStdString();

        const auto books = workbookRows(out);
        ASSERT_EQ(books.size(), 1);
        const auto [bookJ, bookC] = workbookSums(books.first());
        // The workbook keeps whole seconds: its sum may be off by a second's worth.
        EXPECT_GT(runJ, 2 * Watts) << metrics.constData();
        // Summed here from the readings the broker got, to their milliseconds.
        QList<QJsonObject> readings;
        for (const auto &m : rig.sub.messages())
            if (m.topic == QLatin1String("energy/1/reading"))
                readings << QJsonDocument::fromJson(m.payload).object();
        std::sort(readings.begin(), readings.end(), [](const QJsonObject &a, const QJsonObject &b) {
            return a["seq"].toInteger() < b["seq"].toInteger();
        });
        double messagesJ = 0;
        for (qsizetype i = 1; i < readings.size(); ++i)
            messagesJ +=
                (readings[i - 1]["power_W"].toDouble() + readings[i]["power_W"].toDouble()) / 2 *
                double(QDateTime::fromString(readings[i - 1]["time"].toString(), Qt::ISODateWithMs)
                           .msecsTo(QDateTime::fromString(readings[i]["time"].toString(),
                                                          Qt::ISODateWithMs))) /
                1000;
        EXPECT_NEAR(runJ, messagesJ, 1e-3);
        EXPECT_NEAR(runJ, bookJ, Watts * 1.01);
        EXPECT_NEAR(runC, bookC, 0.040 * 1.01);
        // The broker and /metrics: one figure, to the six decimals of Wh.
        EXPECT_NEAR(state["energy_Wh"].toDouble() * 3600, runJ, 0.004);
        EXPECT_NEAR(state["charge_Ah"].toDouble() * 3600, runC, 0.004);
        EXPECT_NEAR(lifeJ, runJ, 1e-3); // the first run of this folder
        EXPECT_NEAR(state["energy_total_Wh"].toDouble(), state["energy_Wh"].toDouble(), 1e-6);
        EXPECT_NEAR(lifetimeJoulesIn(out), runJ, 1e-3);
        // The chart sheet's title block tells the same.
        QByteArray notes;
        ASSERT_TRUE(run("/usr/bin/python3",
                        {"-c",
                         "import openpyxl, sys\n"
                         "ws = openpyxl.load_workbook(sys.argv[1]).worksheets[1]\n"
                         "print(ws['B1'].value or '', ws['A2'].value, ws['A3'].value, sep='\\n')",
                         QDir(out).filePath(books.firstKey())},
                        20000, &notes));
        EXPECT_TRUE(notes.contains(
            QStringLiteral("This workbook: %1 Wh").arg(runJ / 3600, 0, 'f', 6).toUtf8()))
            << notes.constData();
        // Home Assistant's device pages link to the page.
        const auto configs = discoveryConfigs(port, "homeassistant");
        ASSERT_EQ(configs.size(), 9 + 3);
        for (const QByteArray &c : configs)
            EXPECT_EQ(QJsonDocument::fromJson(c).object()["device"].toObject()["configuration_url"],
                      page);
        seen = runsOf(rig.sub);
        firstJ = lifetimeJoulesIn(out);
    }

    // 2: killed in the middle of its readings.
    double secondJ = 0;
    {
        ASSERT_TRUE(startBus());
        Logger logger;
        const QString run = startRun(logger, 25);
        ASSERT_FALSE(run.isEmpty()) << logger.output().toStdString();
        logger.kill();
        const double kept = lifetimeJoulesIn(out);
        // What the run summed up to its last reading, once the broker has
        // handed on what was on its way.
        const auto runJ = [&] {
            return lastReadingOf(rig.sub, run)["energy_Wh"].toDouble() * 3600;
        };
        waitUntil([&] { return kept <= firstJ + runJ() + 0.004; }, 2000);
        secondJ = runJ();
        seen << run;
        // Never more than both runs summed; at most about a second of it lost.
        EXPECT_LE(kept, firstJ + secondJ + 0.004);
        EXPECT_GE(kept, firstJ + secondJ - Watts * 1.5);
        EXPECT_GT(kept, firstJ);
    }

    // 3: the totals file damaged: set aside, from 0 again, and every
    // interface says so.
    {
        const QStringList files = QDir(out).entryList({"quorvel-totals-*.json"}, QDir::Files);
        ASSERT_EQ(files.size(), 1);
        QFile f(QDir(out).filePath(files[0]));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("{\"v\":1,\"modules\":{\"1\":{\"energy_J\":");
        f.close();
        Logger logger;
        const QString run = startRun(logger, 5);
        ASSERT_FALSE(run.isEmpty()) << logger.output().toStdString();
        EXPECT_TRUE(logger.output().contains(files[0] + " is damaged"))
            << logger.output().toStdString();
        EXPECT_TRUE(logger.output().contains("the lifetime totals start again from 0"));
        EXPECT_EQ(QDir(out).entryList({"quorvel-totals-*.damaged-*"}, QDir::Files).size(), 1);
        ASSERT_TRUE(waitUntil(
            [&] {
                const QJsonObject r = retainedJson(port, "energy/1/state")["reading"].toObject();
                return r["run"].toString() == run && r.contains("totals_restarted");
            },
            5000));
        const QJsonObject r = retainedJson(port, "energy/1/state")["reading"].toObject();
        EXPECT_NEAR(r["energy_total_Wh"].toDouble(), r["energy_Wh"].toDouble(), 1e-6);
        const QJsonObject health = QJsonDocument::fromJson(fetch(pageOf(logger) + "api/modules"))
                                       .object()["modules"]
                                       .toArray()[0]
                                       .toObject();
        EXPECT_EQ(health["totals_restarted"].toString(), r["totals_restarted"].toString());
        ASSERT_EQ(logger.stop(), 0) << logger.output().toStdString();
        EXPECT_TRUE(logger.output().contains("started again from 0"));
    }
}

// --mqtt-state-interval: the retained state Home Assistant records goes out
// at most that often, while the reading topic carries every reading.
TEST_F(LoggerMqtt, StateIntervalSparesTheRecorder)
{
    ASSERT_NO_FATAL_FAILURE(startBrokerAndBus("calm", {"--address", "1"}));
    Logger logger;
    ASSERT_TRUE(logger.start(loggerArgs("1", {"--mqtt-state-interval", "2s"})));
    const auto states = [&] {
        int n = 0;
        for (const auto &m : rig.sub.messages())
            if (m.topic == QLatin1String("calm/1/state"))
                ++n;
        return n;
    };
    ASSERT_TRUE(waitUntil([&] { return states() >= 1; }, 10000)) << logger.output().toStdString();
    const int statesBefore = states();
    const int readingsBefore = readingsOf(rig.sub, 1);
    QElapsedTimer t;
    t.start();
    // Four seconds at least, and readings all the while (a loaded machine
    // may make the module miss a few).
    ASSERT_TRUE(waitUntil(
        [&] { return t.elapsed() >= 4000 && readingsOf(rig.sub, 1) >= readingsBefore + 20; },
        20000))
        << readingsOf(rig.sub, 1) - readingsBefore << " readings\n"
        << logger.output().toStdString();
    const int statesDuring = states() - statesBefore;
    const int readingsDuring = readingsOf(rig.sub, 1) - readingsBefore;
    const double seconds = double(t.elapsed()) / 1000;
    ASSERT_EQ(logger.stop(), 0) << logger.output().toStdString();
    // One a state interval (and one at a boundary), never one a reading.
    EXPECT_GE(statesDuring, 1);
    EXPECT_GT(readingsDuring, 3 * statesDuring);
    EXPECT_LE(statesDuring, int(seconds / 2) + 1) << seconds << " s";
}

// A lab past one broker: two mosquittos bridged both ways for the readings
// and the discovery, a logger on each, a subscriber on each. Every reading
// reaches both sides (duplicates of QoS 1 aside, none missing, none extra),
// the retained state and discovery show on both, and a restart of either
// broker loses nothing: the loggers' spools cover their own broker, the
// bridge's session its peer.
TEST(LoggerBridge, EveryReadingOnBothSidesThroughBrokerRestarts)
{
    BridgedPair pair;
    ASSERT_TRUE(pair.start({"quorvel/#", "homeassistant/#"}, "quorvel/lab"))
        << pair.a.log().toStdString() << pair.b.log().toStdString();
    // Everything, discovery included ("#" leaves out only $SYS).
    Subscriber subA, subB;
    ASSERT_TRUE(subA.start(pair.a.port(), "#", "quorvel/probe-a"));
    ASSERT_TRUE(subB.start(pair.b.port(), "#", "quorvel/probe-b"));

    struct Bench {
        QString name;
        Broker *broker;
        simtest::SimProcess sim;
        QTemporaryDir out;
        Logger logger;
    };
    Bench benches[2] = {{"north", &pair.a, {}, {}, {}}, {"south", &pair.b, {}, {}, {}}};
    for (Bench &b : benches) {
        ASSERT_TRUE(b.sim.start({"--address", "1,2", "--drift"}));
        ASSERT_TRUE(b.logger.start({"--port", b.sim.slavePath(), "--address", "1,2", "--interval",
                                    "100ms", "--out", b.out.path(), "--mqtt",
                                    QStringLiteral("mqtt://127.0.0.1:%1").arg(b.broker->port()),
                                    "--mqtt-prefix", "quorvel/lab/" + b.name, "--mqtt-discovery"}));
    }
    // Readings of one bench's module as a side has them.
    const auto count = [](Subscriber &sub, const QString &bench, int address) {
        const QString topic = QStringLiteral("quorvel/lab/%1/%2/reading").arg(bench).arg(address);
        return int(std::count_if(sub.messages().cbegin(), sub.messages().cend(),
                                 [&](const Subscriber::Message &m) { return m.topic == topic; }));
    };
    const auto grown = [&](int atLeast) {
        for (Subscriber *sub : {&subA, &subB})
            for (const Bench &b : benches)
                if (count(*sub, b.name, 2) < atLeast)
                    return false;
        return true;
    };
    ASSERT_TRUE(waitUntil([&] { return grown(5); }, 20000))
        << benches[0].logger.output().toStdString() << benches[1].logger.output().toStdString();

    // Each broker in turn, stopped while its logger and the bridge go on.
    for (Broker *down : {&pair.a, &pair.b}) {
        Bench &local = down == &pair.a ? benches[0] : benches[1];
        down->stop();
        ASSERT_TRUE(
            waitUntil([&] { return local.logger.output().contains("lost the broker"); }, 10000))
            << local.logger.output().toStdString();
        // Readings recorded while its broker is away wait in the spool.
        const QDir out(local.out.path());
        const QString spool =
            out.filePath(out.entryList({"mqtt-spool-*.log"}, QDir::Files).value(0, "none"));
        const auto spooled = [&] {
            QFile f(spool);
            return f.open(QIODevice::ReadOnly) ? int(f.readAll().count("\nP\t")) : 0;
        };
        const int already = spooled();
        ASSERT_TRUE(waitUntil([&] { return spooled() >= already + 10; }, 10000))
            << spool.toStdString();
        ASSERT_TRUE(down->start(down == &pair.a ? pair.dirA.path() : pair.dirB.path()));
        ASSERT_TRUE(pair.bridged("quorvel/lab")) << pair.b.log().toStdString();
        // The logger back on its broker, its spool drained, and more readings
        // across the bridge than the bridge's queue alone held.
        ASSERT_TRUE(
            waitUntil([&] { return local.logger.output().contains(" is back after "); }, 20000))
            << local.logger.output().toStdString();
        const int target = count(down == &pair.a ? subB : subA, local.name, 2) + 5;
        ASSERT_TRUE(waitUntil(
            [&] { return count(down == &pair.a ? subB : subA, local.name, 2) >= target; }, 20000))
            << local.logger.output().toStdString();
    }
    for (Bench &b : benches)
        ASSERT_EQ(b.logger.stop(), 0) << b.logger.output().toStdString();
    subA.messages();

    // Every row of every workbook, on both sides, once after de-duplication
    // by (run, address, seq), and nothing on either side without its row.
    for (Subscriber *sub : {&subA, &subB}) {
        const char *side = sub == &subA ? "a" : "b";
        for (Bench &b : benches) {
            const auto books = workbookRows(b.out.path());
            ASSERT_EQ(books.size(), 2) << b.name.toStdString();
            const auto missing = [&] {
                QList<Subscriber::Message> mine;
                for (const auto &m : sub->messages())
                    if (m.topic.startsWith("quorvel/lab/" + b.name + '/'))
                        mine.append(m);
                return unmatched(books, byRow(mine));
            };
            EXPECT_TRUE(waitUntil([&] { return missing().isEmpty(); }, 15000))
                << side << " " << b.name.toStdString() << ": "
                << missing().mid(0, 10).join('\n').toStdString() << "\n"
                << b.logger.output().toStdString();
            QSet<QString> keys;
            for (const auto &m : sub->messages()) {
                if (!m.topic.startsWith("quorvel/lab/" + b.name + '/') ||
                    !m.topic.endsWith("/reading"))
                    continue;
                const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
                keys.insert(QStringLiteral("%1 %2 %3")
                                .arg(o["run"].toString())
                                .arg(o["address"].toInt())
                                .arg(o["seq"].toInteger()));
            }
            EXPECT_EQ(keys.size(), rowCount(books)) << side << " " << b.name.toStdString();
        }
    }
    // Retained state and discovery, from each bench, on both sides.
    for (const Broker *side : {&pair.a, &pair.b})
        for (const Bench &b : benches) {
            const QJsonObject state =
                retainedJson(side->port(), "quorvel/lab/" + b.name + "/2/state");
            EXPECT_EQ(state["reading"].toObject()["serial"].toInt(),
                      workbookRows(b.out.path()).last().size())
                << b.name.toStdString() << " on " << side->port();
            // Each bench's sensors, by the state topic their configs read.
            const auto configs = retainedUnder(side->port(), "homeassistant/sensor/+/+/config");
            const auto fromBench =
                std::count_if(configs.cbegin(), configs.cend(), [&](const QByteArray &c) {
                    return c.contains(QStringLiteral("quorvel/lab/%1/").arg(b.name).toUtf8());
                });
            EXPECT_GE(fromBench, 6) << b.name.toStdString() << " on " << side->port();
        }
    // The same discovery, config for config, on both sides.
    const auto discoveryA = retainedUnder(pair.a.port(), "homeassistant/#");
    EXPECT_FALSE(discoveryA.isEmpty());
    EXPECT_EQ(discoveryA, retainedUnder(pair.b.port(), "homeassistant/#"));
}
