// quorvel-log with --mqtt on a simulated bus of two modules, against a real
// mosquitto: every workbook row has its message with equal values, and a
// logger killed while the broker is down delivers everything after a
// restart.
#include "testing/brokertest.h"
#include "testing/programrun.h"
#include "testing/readback.h"
#include "testing/simrunner.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <signal.h>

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
    EXPECT_TRUE(
        waitUntil([&] { return unmatched(books, byRow(rig.sub.messages())).isEmpty(); }, 15000))
        << unmatched(books, byRow(rig.sub.messages())).mid(0, 10).join('\n').toStdString();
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
