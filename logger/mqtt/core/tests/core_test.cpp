// The plain rules: broker URLs, options, topics, payloads and the spool file.
#include "logger/mqtt/core/mqttconfig.h"
#include "logger/mqtt/core/mqttconnectionstate.h"
#include "logger/mqtt/core/mqttoutbox.h"
#include "logger/mqtt/core/mqttpayload.h"
#include "logger/mqtt/core/mqttretained.h"
#include "logger/mqtt/core/mqttspool.h"
#include "logger/mqtt/core/tests/spoolsample.h"
#include "testing/scratch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(BrokerUrl, Table)
{
    struct Case {
        const char *text;
        bool ok;
        const char *host;
        int port;
        bool tls;
    };
    const Case cases[] = {
        {"mqtt://127.0.0.1", true, "127.0.0.1", 1883, false},
        {"mqtt://broker.lab:1884", true, "broker.lab", 1884, false},
        {"mqtts://broker.lab", true, "broker.lab", 8883, true},
        {"mqtts://[::1]:9000/", true, "::1", 9000, true},
        {"http://broker.lab", false, "", 0, false},
        {"mqtt://", false, "", 0, false},
        {"broker.lab:1883", false, "", 0, false},
        {"mqtt://user:secret@broker.lab", false, "", 0, false},
        {"mqtt://u:secret@", false, "", 0, false},
        {"mqtt://u:secret@host:99999", false, "", 0, false},
        {"http://u:secret@host", false, "", 0, false},
        {"mqtt://u:se/cr:et@host", false, "", 0, false},
        {"u:secret@host:1883", false, "", 0, false},
        {"mqtt://broker.lab/topic", false, "", 0, false},
        {"mqtt://broker.lab:70000", false, "", 0, false},
    };
    for (const Case &c : cases) {
        QString error;
        const auto url = parseBrokerUrl(QString::fromLatin1(c.text), &error);
        ASSERT_EQ(url.has_value(), c.ok) << c.text << " " << error.toStdString();
        if (!c.ok) {
            EXPECT_FALSE(error.isEmpty()) << c.text;
            EXPECT_FALSE(error.contains(QLatin1String("secret"))) << c.text;
            EXPECT_FALSE(error.contains(QLatin1String("u:"))) << error.toStdString();
            continue;
        }
        EXPECT_EQ(url->host, QLatin1String(c.host)) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->tls, c.tls) << c.text;
    }
}

TEST(TopicPrefix, Table)
{
    struct Case {
        QString text;
        const char *kept; // nullptr: refused
    };
    const QList<Case> cases = {
        {"lab/rack1", "lab/rack1"},
        {"lab/rack1///", "lab/rack1"},
        {QString::fromUtf8("实验室/台1"), "实验室/台1"},
        {QString(QString::fromUtf8("é").repeated(128)), "é"}, // 256 bytes
        {"$SYS/quorvel", nullptr},
        {"$share/x", nullptr},
        {"/lab", nullptr},
        {"/", nullptr},
        {"lab/+/x", nullptr},
        {"lab/#", nullptr},
        {"lab//x", nullptr},
        {"lab\x01x", nullptr},
        {QString(257, u'a'), nullptr},
        {QString(70000, u'a'), nullptr},
    };
    for (const Case &c : cases) {
        QString why;
        const auto p = checkTopicPrefix(c.text, &why);
        ASSERT_EQ(p.has_value(), c.kept != nullptr) << c.text.left(40).toStdString();
        if (!p) {
            EXPECT_FALSE(why.isEmpty());
            MqttConfig config;
            QString error;
            EXPECT_FALSE(applyMqttOption(config, "--mqtt-prefix", c.text, &error));
            EXPECT_TRUE(error.startsWith(QLatin1String("--mqtt-prefix: "))) << error.toStdString();
            EXPECT_LT(error.size(), 300) << "the message quotes a long prefix whole";
            EXPECT_FALSE(applyMqttOption(config, "--mqtt-discovery-prefix", c.text, &error));
            EXPECT_TRUE(error.startsWith(QLatin1String("--mqtt-discovery-prefix: ")));
        } else if (c.text.size() < 100) {
            EXPECT_EQ(*p, QString::fromUtf8(c.kept));
        } else {
            EXPECT_EQ(p->toUtf8().size(), MaxPrefixBytes);
        }
    }
}

TEST(ClientId, DiffersPerLoggerAndFitsTheBroker)
{
    auto idOf = [](const QString &machine, const QString &host, const QString &port,
                   const QString &prefix = {}) {
        MqttConfig c;
        QString error;
        EXPECT_TRUE(applyMqttOption(c, "--mqtt", "mqtt://127.0.0.1", &error));
        if (!prefix.isEmpty()) {
            EXPECT_TRUE(applyMqttOption(c, "--mqtt-prefix", prefix, &error));
        }
        c.machineId = machine;
        EXPECT_TRUE(finishMqttConfig(c, host, port, QProcessEnvironment(), &error));
        return c.clientId;
    };
    const QString base = idOf("m1", "bench", "/dev/ttyUSB0");
    EXPECT_TRUE(base.startsWith(QLatin1String("quorvel-log-bench-ttyUSB0-"))) << base.toStdString();
    EXPECT_EQ(base, idOf("m1", "bench", "/dev/ttyUSB0")); // stable across restarts
    // Cloned systems with one host name, one port name; prefixes that only
    // differ in what the topic level makes of them.
    EXPECT_NE(base, idOf("m2", "bench", "/dev/ttyUSB0"));
    EXPECT_NE(base, idOf("m1", "bench", "/dev/ttyUSB0", "lab/a"));
    EXPECT_NE(idOf("m1", "bench", "/dev/a+b"), idOf("m1", "bench", "/dev/a#b"));
    // A long host name is cut; the hash that tells loggers apart stays.
    const QString longA = idOf("m1", QString(300, u'h'), "/dev/ttyUSB0");
    const QString longB = idOf("m1", QString(300, u'h'), "/dev/ttyUSB1");
    EXPECT_EQ(longA.size(), MaxClientIdLength);
    EXPECT_NE(longA, longB);

    MqttConfig given;
    QString error;
    ASSERT_TRUE(applyMqttOption(given, "--mqtt", "mqtt://127.0.0.1", &error));
    ASSERT_TRUE(applyMqttOption(given, "--mqtt-client-id", "rack7-left", &error));
    ASSERT_TRUE(finishMqttConfig(given, "bench", "COM1", QProcessEnvironment(), &error));
    EXPECT_EQ(given.clientId, QLatin1String("rack7-left"));
    for (const QString &bad : {QString(129, u'x'), QStringLiteral("a\nb")}) {
        EXPECT_FALSE(applyMqttOption(given, "--mqtt-client-id", bad, &error));
        EXPECT_TRUE(error.startsWith(QLatin1String("--mqtt-client-id: "))) << error.toStdString();
    }
    // Two loggers started in the same millisecond still have runs of their own.
    EXPECT_NE(runName("2026-03-05T14:00:00.000+01:00", base),
              runName("2026-03-05T14:00:00.000+01:00", longA));
}

TEST(ByteSize, Table)
{
    EXPECT_EQ(parseByteSize("1G"), qint64(1) << 30);
    EXPECT_EQ(parseByteSize("512m"), qint64(512) << 20);
    EXPECT_EQ(parseByteSize("64K"), qint64(64) << 10);
    EXPECT_EQ(parseByteSize("1000"), 1000);
    for (const char *bad : {"", "G", "-1G", "0", "1T", "1.5G", "99999999999G"})
        EXPECT_FALSE(parseByteSize(QString::fromLatin1(bad)).has_value()) << bad;
}

TEST(Options, RefusalsNameTheOption)
{
    struct Case {
        const char *name;
        const char *value;
        const char *mention;
    };
    const Case cases[] = {
        {"--mqtt-password", "hunter2", "--mqtt-password-file"},
        {"--mqtt", "tcp://x", "--mqtt"},
        {"--mqtt-prefix", "lab/+/x", "--mqtt-prefix"},
        {"--mqtt-prefix", "lab//x", "--mqtt-prefix"},
        {"--mqtt-prefix", "lab\tx", "--mqtt-prefix"},
        {"--mqtt-spool-max", "10", "--mqtt-spool-max"},
        {"--mqtt-user", "", "--mqtt-user"},
        {"--mqtt-state-interval", "10ms", "--mqtt-state-interval"},
        {"--mqtt-state-interval", "2h", "--mqtt-state-interval"},
        {"--mqtt-state-interval", "soon", "--mqtt-state-interval"},
    };
    for (const Case &c : cases) {
        MqttConfig config;
        QString error;
        EXPECT_FALSE(applyMqttOption(config, QString::fromLatin1(c.name),
                                     QString::fromLatin1(c.value), &error))
            << c.name << " " << c.value;
        EXPECT_TRUE(error.contains(QLatin1String(c.mention))) << error.toStdString();
        EXPECT_FALSE(error.contains(QLatin1String("hunter2"))) << error.toStdString();
    }
}

TEST(Options, StateIntervalDefaultsToASecond)
{
    MqttConfig config;
    EXPECT_EQ(config.stateIntervalMs, 1000);
    QString error;
    ASSERT_TRUE(applyMqttOption(config, "--mqtt-state-interval", "10s", &error))
        << error.toStdString();
    EXPECT_EQ(config.stateIntervalMs, 10000);
}

TEST(Options, FinishFillsDefaultsAndReadsThePassword)
{
    QTemporaryDir dir;
    const QString pwFile = dir.filePath("pw");
    ASSERT_TRUE(writeFile(pwFile, "from-file\n"));
    QProcessEnvironment env;
    env.insert(PasswordEnvVar, "from-env");

    MqttConfig a;
    QString error;
    ASSERT_TRUE(applyMqttOption(a, "--mqtt", "mqtt://127.0.0.1:1884", &error));
    ASSERT_TRUE(applyMqttOption(a, "--mqtt-user", "bench", &error));
    ASSERT_TRUE(applyMqttOption(a, "--mqtt-password-file", pwFile, &error));
    ASSERT_TRUE(finishMqttConfig(a, "lab pc#1", "/dev/ttyUSB0", env, &error))
        << error.toStdString();
    EXPECT_EQ(a.password, QByteArray("from-file"));
    EXPECT_EQ(a.prefix, QLatin1String("quorvel/lab_pc_1/ttyUSB0"));
    EXPECT_EQ(a.spoolCap, DefaultSpoolCap);
    EXPECT_FALSE(a.clientId.isEmpty());

    MqttConfig b;
    ASSERT_TRUE(applyMqttOption(b, "--mqtt", "mqtt://127.0.0.1", &error));
    ASSERT_TRUE(applyMqttOption(b, "--mqtt-user", "bench", &error));
    ASSERT_TRUE(applyMqttOption(b, "--mqtt-prefix", "site/rack3/", &error));
    ASSERT_TRUE(finishMqttConfig(b, "pc", "COM3", env, &error));
    EXPECT_EQ(b.password, QByteArray("from-env"));
    EXPECT_EQ(b.prefix, QLatin1String("site/rack3"));
}

TEST(Options, FinishRefusesPartsThatDoNotFit)
{
    struct Case {
        QStringList options;
        const char *mention;
    };
    const QList<Case> cases = {
        {{"--mqtt-user", "x"}, "--mqtt"},
        {{"--mqtt-client-id", "x"}, "--mqtt"},
        {{"--mqtt", "mqtt://h", "--mqtt-ca", "/etc/hostname"}, "mqtts://"},
        {{"--mqtt", "mqtts://h", "--mqtt-cert", "/etc/hostname"}, "--mqtt-key"},
        {{"--mqtt", "mqtts://h", "--mqtt-ca", "/nonexistent/ca.pem"}, "--mqtt-ca"},
        {{"--mqtt", "mqtt://h", "--mqtt-password-file", "/nonexistent/pw"}, "--mqtt-password-file"},
    };
    for (const Case &c : cases) {
        MqttConfig config;
        QString error;
        for (int i = 0; i + 1 < c.options.size(); i += 2)
            ASSERT_TRUE(applyMqttOption(config, c.options[i], c.options[i + 1], &error))
                << error.toStdString();
        EXPECT_FALSE(finishMqttConfig(config, "pc", "COM1", QProcessEnvironment(), &error))
            << c.options.join(' ').toStdString();
        EXPECT_TRUE(error.contains(QLatin1String(c.mention))) << error.toStdString();
    }
}

TEST(Options, PasswordFileThatIsNotARegularFileIsRefusedAtOnce)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath("pw.fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    for (const QString &path : {fifo, dir.path()}) {
        MqttConfig config;
        QString error;
        ASSERT_TRUE(applyMqttOption(config, "--mqtt", "mqtt://h", &error));
        ASSERT_TRUE(applyMqttOption(config, "--mqtt-user", "u", &error));
        ASSERT_TRUE(applyMqttOption(config, "--mqtt-password-file", path, &error));
        // Nobody writes into the FIFO: an open that waited would never end.
        EXPECT_FALSE(finishMqttConfig(config, "pc", "COM1", QProcessEnvironment(), &error));
        EXPECT_TRUE(error.startsWith(QLatin1String("--mqtt-password-file: ")))
            << error.toStdString();
        EXPECT_TRUE(error.contains(QLatin1String("not a regular file"))) << error.toStdString();
    }
}

TEST(Topics, UnsafeCharactersBecomeUnderscores)
{
    EXPECT_EQ(topicLevel("bench-7.lab_a"), QLatin1String("bench-7.lab_a"));
    EXPECT_EQ(topicLevel("a/b+c#d e"), QLatin1String("a_b_c_d_e"));
    EXPECT_EQ(topicLevel(""), QLatin1String("_"));
    EXPECT_EQ(topicLevel(QString::fromUtf8("测试")), QLatin1String("__"));
    EXPECT_EQ(portTopicLevel("/dev/ttyUSB0"), QLatin1String("ttyUSB0"));
    EXPECT_EQ(portTopicLevel("/dev/pts/3"), QLatin1String("pts_3"));
    EXPECT_EQ(portTopicLevel("COM4"), QLatin1String("COM4"));
    EXPECT_EQ(readingTopic("quorvel/pc/COM4", 7), QLatin1String("quorvel/pc/COM4/7/reading"));
    EXPECT_EQ(stateTopic("p", 247), QLatin1String("p/247/state"));
    EXPECT_EQ(statusTopic("p"), QLatin1String("p/status"));
}

TEST(Payload, ReadingIsJsonWithNumbersAndOffset)
{
    EXPECT_EQ(thousandthsJson(12345), QByteArray("12.345"));
    EXPECT_EQ(thousandthsJson(5), QByteArray("0.005"));
    EXPECT_EQ(thousandthsJson(65535), QByteArray("65.535"));
    EXPECT_EQ(thousandthsJson(-1500), QByteArray("-1.500"));

    LoggedReading r;
    r.time = QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9, 512), QTimeZone(3600));
    r.address = 2;
    r.raw[0] = 12345;
    r.raw[1] = 678;
    r.raw[2] = 9;
    r.seq = 65534;
    r.run = "2026-03-05T14:00:00.000+01:00";
    r.workbook = QString::fromUtf8("2026-03-05_14时00分00秒 addr 2");
    r.serial = 1;
    const QByteArray text = readingPayload(r);
    EXPECT_FALSE(text.contains('\n'));
    QJsonParseError err;
    const QJsonObject o = QJsonDocument::fromJson(text, &err).object();
    ASSERT_EQ(err.error, QJsonParseError::NoError) << text.constData();
    EXPECT_EQ(o["v"].toInt(), PayloadVersion);
    EXPECT_EQ(o["time"].toString(), QLatin1String("2026-03-05T14:07:09.512+01:00"));
    EXPECT_EQ(o["address"].toInt(), 2);
    EXPECT_TRUE(o["voltage_V"].isDouble());
    EXPECT_DOUBLE_EQ(o["voltage_V"].toDouble(), 12.345);
    EXPECT_DOUBLE_EQ(o["current_mA"].toDouble(), 0.678);
    EXPECT_DOUBLE_EQ(o["power_W"].toDouble(), 0.009);
    EXPECT_EQ(o["seq"].toInteger(), 65534);
    EXPECT_EQ(o["book"].toString(), r.workbook);
    EXPECT_EQ(o["serial"].toInt(), 1);

    // A UTC time still carries a numeric offset.
    r.time = QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9), QTimeZone::utc());
    EXPECT_TRUE(readingPayload(r).contains("\"time\":\"2026-03-05T14:07:09.000+00:00\""));

    const QJsonObject s = QJsonDocument::fromJson(statePayload(false, &r)).object();
    EXPECT_FALSE(s["answering"].toBool(true));
    EXPECT_EQ(s["reading"].toObject()["seq"].toInteger(), 65534);
    EXPECT_TRUE(QJsonDocument::fromJson(statePayload(true, nullptr)).object()["reading"].isNull());
}

namespace
{

QList<qint64> drain(MqttSpool &spool)
{
    QList<qint64> ids;
    MqttSpool::Message m;
    while (spool.takeNext(&m))
        ids << m.id;
    return ids;
}

} // namespace

TEST(Spool, KeepsWhatWasNotAcknowledgedAcrossReopen)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("spool.log");
    {
        MqttSpool spool;
        QString error;
        ASSERT_TRUE(spool.open(path, 1 << 20, &error)) << error.toStdString();
        for (int i = 1; i <= 5; ++i)
            ASSERT_EQ(spool.append("t/" + QByteArray::number(i) + "/reading",
                                   "{\"seq\":" + QByteArray::number(i) + "}"),
                      MqttSpool::Append::Stored);
        MqttSpool::Message m;
        ASSERT_TRUE(spool.takeNext(&m));
        EXPECT_EQ(m.topic, QByteArray("t/1/reading"));
        EXPECT_EQ(m.payload, QByteArray("{\"seq\":1}"));
        spool.acknowledge(1);
        spool.acknowledge(3); // out of order
        EXPECT_EQ(spool.pending(), 3);
        // After a reconnect everything not acknowledged comes again, in order.
        spool.rewind();
        EXPECT_EQ(drain(spool), (QList<qint64>{2, 4, 5}));
    }
    MqttSpool again;
    QString error;
    ASSERT_TRUE(again.open(path, 1 << 20, &error));
    EXPECT_EQ(drain(again), (QList<qint64>{2, 4, 5}));
    // New ids follow the old ones, so order holds across restarts.
    qint64 id = 0;
    ASSERT_EQ(again.append("t", "x", &id), MqttSpool::Append::Stored);
    EXPECT_EQ(id, 6);
}

TEST(Spool, TornTailAndDamagedLinesAreDropped)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("spool.log");
    ASSERT_TRUE(writeFile(path, "P\t1\tt/1\t{\"a\":1}\n"
                                "garbage line\n"
                                "P\t2\tt/2\t{\"a\":2}\n"
                                "A\t1\n"
                                "P\t3\tt/3\t{\"a\":"));
    MqttSpool spool;
    QString error, notes;
    ASSERT_TRUE(spool.open(path, 1 << 20, &error, &notes));
    EXPECT_TRUE(notes.contains(QLatin1String("1 damaged"))) << notes.toStdString();
    MqttSpool::Message m;
    ASSERT_TRUE(spool.takeNext(&m));
    EXPECT_EQ(m.id, 2);
    EXPECT_EQ(m.payload, QByteArray("{\"a\":2}"));
    EXPECT_FALSE(spool.takeNext(&m));
    // The file was rewritten with the live line only, and appends stay whole.
    ASSERT_EQ(spool.append("t/4", "{}"), MqttSpool::Append::Stored);
    spool.close();
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("P\t2\tt/2\t{\"a\":2}\nP\t3\tt/4\t{}\n"));
}

TEST(Spool, CapRefusesAndAcknowledgedSpaceComesBack)
{
    QTemporaryDir dir;
    MqttSpool spool;
    QString error;
    ASSERT_TRUE(spool.open(dir.filePath("s"), 1000, &error));
    const QByteArray payload(90, 'x');
    int stored = 0;
    while (spool.append("t", payload) == MqttSpool::Append::Stored)
        ++stored;
    EXPECT_GT(stored, 5);
    EXPECT_LE(spool.fileSize(), 1000);
    EXPECT_EQ(spool.append("t", payload), MqttSpool::Append::Full);
    MqttSpool::Message m;
    ASSERT_TRUE(spool.takeNext(&m));
    ASSERT_TRUE(spool.takeNext(&m));
    spool.acknowledge(2); // not the oldest: the space comes back only by a rewrite
    EXPECT_EQ(spool.append("t", payload), MqttSpool::Append::Stored);
    EXPECT_EQ(spool.pending(), stored);
    spool.rewind();
    ASSERT_TRUE(spool.takeNext(&m));
    EXPECT_EQ(m.id, 1);
}

TEST(Spool, ShrinksOnceEverythingIsAcknowledged)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("s");
    MqttSpool spool;
    QString error;
    ASSERT_TRUE(spool.open(path, qint64(1) << 30, &error));
    const QByteArray payload(200, 'y');
    for (int i = 0; i < 8000; ++i)
        ASSERT_EQ(spool.append("t", payload), MqttSpool::Append::Stored);
    EXPECT_GT(spool.fileSize(), qint64(1) << 20);
    MqttSpool::Message m;
    while (spool.takeNext(&m))
        spool.acknowledge(m.id);
    EXPECT_EQ(spool.pending(), 0);
    EXPECT_EQ(spool.fileSize(), 0);
    EXPECT_EQ(QFileInfo(path).size(), 0);
}

TEST(Spool, OnlyARegularFileOfItsOwn)
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath("fifo.log");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString target = dir.filePath("elsewhere");
    ASSERT_TRUE(writeFile(target, "keep me\n"));
    const QString link = dir.filePath("link.log");
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()),
              0);
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder.log"));
    struct Case {
        QString path;
        const char *kind;
    };
    for (const Case &c : {Case{fifo, "a FIFO"}, Case{link, "a symbolic link"},
                          Case{dir.filePath("folder.log"), "a folder"}}) {
        MqttSpool spool;
        QString error;
        EXPECT_FALSE(spool.open(c.path, 1 << 20, &error)) << c.kind;
        EXPECT_TRUE(error.contains(QLatin1String(c.kind))) << error.toStdString();
    }
    QFile t(target);
    ASSERT_TRUE(t.open(QIODevice::ReadOnly));
    EXPECT_EQ(t.readAll(), QByteArray("keep me\n"));

    // One spool, one logger: a second open of the same file is refused
    // while the first holds it, and taken once it is closed.
    const QString path = dir.filePath("spool.log");
    MqttSpool first, second;
    QString error;
    ASSERT_TRUE(first.open(path, 1 << 20, &error)) << error.toStdString();
    ASSERT_EQ(first.append("t/1", "{}"), MqttSpool::Append::Stored);
    EXPECT_FALSE(second.open(path, 1 << 20, &error));
    EXPECT_TRUE(error.contains(QLatin1String("in use"))) << error.toStdString();
    EXPECT_TRUE(error.contains(QLatin1String("--mqtt-client-id"))) << error.toStdString();
    // A rewrite puts a new file in place; the lock goes with it.
    first.acknowledge(1);
    MqttSpool::Message m;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(first.append("t/1", "{}"), MqttSpool::Append::Stored);
    first.close();
    ASSERT_TRUE(first.open(path, 1 << 20, &error)); // rewritten: acknowledged lines go
    EXPECT_FALSE(second.open(path, 1 << 20, &error));
    first.close();
    EXPECT_TRUE(second.open(path, 1 << 20, &error)) << error.toStdString();
    EXPECT_EQ(second.pending(), 3);
}

TEST(Spool, DamagedOrOversizedFilesAreKeptAsideAndBoundedInMemory)
{
    QTemporaryDir dir;
    // A line without end, far past the bound, between good lines.
    const QString path = dir.filePath("spool.log");
    const QByteArray original =
        "P\t1\tt/1\t{\"a\":1}\n" + QByteArray(8 << 20, 'x') + "\nP\t2\tt/2\t{\"a\":2}\n";
    ASSERT_TRUE(writeFile(path, original));
    {
        MqttSpool spool;
        QString error, notes;
        ASSERT_TRUE(spool.open(path, qint64(64) << 20, &error, &notes)) << error.toStdString();
        EXPECT_EQ(spool.pending(), 2);
        EXPECT_TRUE(notes.contains(QLatin1String("1 damaged"))) << notes.toStdString();
        EXPECT_TRUE(notes.contains(QLatin1String(".damaged"))) << notes.toStdString();
        MqttSpool::Message m;
        ASSERT_TRUE(spool.takeNext(&m));
        EXPECT_EQ(m.payload, QByteArray("{\"a\":1}"));
        ASSERT_TRUE(spool.takeNext(&m));
        EXPECT_EQ(m.payload, QByteArray("{\"a\":2}"));
    }
    QFile aside(path + ".damaged");
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_EQ(aside.size(), original.size());
    EXPECT_LT(QFileInfo(path).size(), 100);

    // Far past the cap: not read at all, kept aside, a new spool begun.
    const QString big = dir.filePath("big.log");
    ASSERT_TRUE(writeFile(big, QByteArray(20 << 20, 'y')));
    MqttSpool spool;
    QString error, notes;
    ASSERT_TRUE(spool.open(big, 1 << 16, &error, &notes)) << error.toStdString();
    EXPECT_EQ(spool.pending(), 0);
    EXPECT_TRUE(notes.contains(QLatin1String("larger than its cap"))) << notes.toStdString();
    EXPECT_EQ(QFileInfo(big + ".damaged").size(), 20 << 20);
    EXPECT_EQ(QFileInfo(big).size(), 0);
    // A message longer than a line may be is refused, not written.
    EXPECT_EQ(spool.append("t", QByteArray(MqttSpool::MaxLine, 'z')), MqttSpool::Append::Failed);
    EXPECT_EQ(spool.fileSize(), 0);
}

// The spool's bytes stay those an earlier build wrote for the same messages,
// and the files it wrote are read back: as written, and cut short in their
// last line by a crash.
TEST(Spool, FilesAsAnEarlierBuildWroteThem)
{
    auto fixture = [](const char *name) {
        QFile f(QStringLiteral(QUORVEL_FIXTURES "/") + QLatin1String(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    };
    auto contents = [](const QString &path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    };
    const QByteArray written = fixture("sample-written.spool");
    const QByteArray reopened = fixture("sample-reopened.spool");
    QTemporaryDir dir;
    const QString path = dir.filePath("spool.log");
    ASSERT_TRUE(writeSampleSpool(path));
    EXPECT_EQ(contents(path), written);
    ASSERT_TRUE(reopenSampleSpool(path));
    EXPECT_EQ(contents(path), reopened);

    struct Case {
        const char *name;
        QByteArray found;
        QList<qint64> pending;
        const char *told; // in the notes; nothing told without it
    };
    const Case cases[] = {
        {"as written", written, {2, 4, 5}, nullptr},
        {"reopened", reopened, {2, 4, 5, 6}, nullptr},
        {"reopened, its last line cut short", reopened.chopped(3), {2, 4, 5}, "cut off"},
        {"written, its last acknowledgement cut short",
         written.chopped(2),
         {2, 3, 4, 5},
         "cut off"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString at = dir.filePath(QString::fromLatin1(c.name));
        ASSERT_TRUE(writeFile(at, c.found));
        MqttSpool spool;
        QString error, notes;
        ASSERT_TRUE(spool.open(at, 1 << 20, &error, &notes)) << error.toStdString();
        EXPECT_EQ(drain(spool), c.pending);
        if (c.told)
            EXPECT_TRUE(notes.contains(QLatin1String(c.told))) << notes.toStdString();
        else
            EXPECT_TRUE(notes.isEmpty()) << notes.toStdString();
        // No half line is left for the next one to run into.
        ASSERT_EQ(spool.append("t/7", "{}"), MqttSpool::Append::Stored);
        spool.close();
        EXPECT_TRUE(contents(at).endsWith("\tt/7\t{}\n"));
        MqttSpool again;
        ASSERT_TRUE(again.open(at, 1 << 20, &error, &notes)) << error.toStdString();
        EXPECT_EQ(again.pending(), c.pending.size() + 1);
    }
    // Cut short without acknowledgements to drop, the good lines stay as
    // they were, byte for byte.
    EXPECT_TRUE(contents(dir.filePath("reopened, its last line cut short"))
                    .startsWith(reopened.left(reopened.lastIndexOf("P\t6"))));
}

TEST(Discovery, SensorsPerModuleUnderOneNode)
{
    const DiscoverySetup setup{"homeassistant",
                               "lab/rack1",
                               benchKey("machine", "adapter\nA1"),
                               "1.0.0",
                               "http://127.0.0.1:8080/",
                               "https://example.org/help"};
    EXPECT_NE(setup.benchKey, benchKey("machine", "adapter\nB2"));
    EXPECT_NE(setup.benchKey, benchKey("other", "adapter\nA1"));
    const auto configs = discoveryConfigs(setup, 7);
    // What each object is to Home Assistant: unit, device class, state
    // class, and whether it is a diagnostic that starts disabled.
    struct Expected {
        const char *unit, *deviceClass, *stateClass;
        bool diagnostic;
        const char *stateTopic;
    };
    const QMap<QString, Expected> expected{
        {"m7_voltage", {"V", "voltage", "measurement", false, "lab/rack1/7/state"}},
        {"m7_current", {"mA", "current", "measurement", false, "lab/rack1/7/state"}},
        {"m7_power", {"W", "power", "measurement", false, "lab/rack1/7/state"}},
        {"m7_energy", {"Wh", "energy", "total_increasing", false, "lab/rack1/7/state"}},
        {"m7_charge", {"Ah", "", "total_increasing", false, "lab/rack1/7/state"}},
        {"m7_good", {"", "", "total_increasing", true, "lab/rack1/health"}},
        {"m7_bad", {"", "", "total_increasing", true, "lab/rack1/health"}},
        {"m7_missed", {"", "", "total_increasing", true, "lab/rack1/health"}},
        {"m7_last_seen", {"", "timestamp", "", true, "lab/rack1/health"}},
    };
    ASSERT_EQ(configs.size(), expected.size());
    QSet<QString> ids;
    for (const RetainedMessage &m : configs) {
        EXPECT_TRUE(m.topic.startsWith("homeassistant/sensor/" + discoveryNode(setup) + "/m7_"))
            << m.topic.toStdString();
        const QString object = m.topic.section(u'/', 3, 3);
        SCOPED_TRACE(object.toStdString());
        ASSERT_TRUE(expected.contains(object));
        const Expected &e = expected[object];
        EXPECT_EQ(discoveryObjectAddress(object), 7);
        const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
        EXPECT_EQ(o["state_topic"].toString(), QLatin1String(e.stateTopic));
        EXPECT_EQ(o["unit_of_measurement"].toString(), QLatin1String(e.unit));
        EXPECT_EQ(o["device_class"].toString(), QLatin1String(e.deviceClass));
        EXPECT_EQ(o["state_class"].toString(), QLatin1String(e.stateClass));
        EXPECT_EQ(o["entity_category"].toString(),
                  e.diagnostic ? QLatin1String("diagnostic") : QLatin1String(""));
        EXPECT_EQ(o["enabled_by_default"].toBool(true), !e.diagnostic);
        EXPECT_EQ(o["availability"].toArray().size(), e.diagnostic ? 1 : 2);
        const QJsonObject device = o["device"].toObject();
        EXPECT_EQ(device["via_device"].toString(), discoveryNode(setup));
        EXPECT_EQ(device["configuration_url"].toString(), setup.pageUrl);
        // The module is a DC meter, not the logger: no version of the logger on it.
        EXPECT_FALSE(device["manufacturer"].toString().contains("Quorvel"));
        EXPECT_TRUE(device["model"].toString().contains("DC meter"));
        EXPECT_FALSE(device.contains("sw_version"));
        EXPECT_EQ(o["origin"].toObject()["support_url"].toString(), setup.supportUrl);
        ids << o["unique_id"].toString();
    }
    EXPECT_EQ(ids.size(), expected.size());
    for (const char *other : {"x7_voltage", "m0_voltage", "m7_voltage_x", "status", "port"})
        EXPECT_EQ(discoveryObjectAddress(QLatin1String(other)), -1) << other;

    // The logger's device: the port, the last cycle and the spool, all
    // diagnostics; the version is on this device.
    const auto logger = discoveryLoggerConfigs(setup);
    ASSERT_EQ(logger.size(), 3);
    EXPECT_TRUE(logger[0].topic.startsWith("homeassistant/binary_sensor/"));
    for (const RetainedMessage &m : logger) {
        const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
        EXPECT_TRUE(discoveryLoggerObject(m.topic.section(u'/', 3, 3))) << m.topic.toStdString();
        EXPECT_EQ(o["entity_category"].toString(), QLatin1String("diagnostic"));
        EXPECT_EQ(o["device"].toObject()["sw_version"].toString(), "1.0.0");
        EXPECT_EQ(o["device"].toObject()["identifiers"].toArray().first().toString(),
                  discoveryNode(setup));
    }
}

TEST(ConnectionState, Table)
{
    // Events: c a try starts (if one may), a accepted, f failed, s failed soon
    // after it was accepted, S stable, x stopping, X stopped.
    using State = MqttConnectionState::State;
    struct Case {
        const char *name;
        const char *events;
        QList<int> retries; // the backoff after each failure, -1: none
        State end;
        int takeOverAt; // the failure that tells of a take-over, -1: none
    };
    const Case cases[] = {
        {"backoff doubles up to its cap",
         "cfcfcfcfcfcf",
         {250, 500, 1000, 2000, 3000, 3000},
         State::Backoff,
         -1},
        {"a stable connection starts it afresh",
         "cfcfcaSfcf",
         {250, 500, 250, 500},
         State::Backoff,
         -1},
        {"a connection lost before it was stable does not",
         "cfcafcaf",
         {250, 500, 1000},
         State::Backoff,
         -1},
        {"three short connections: a take-over, a longer cap",
         "cascascascfcfcfcfcf",
         {250, 500, 1000, 2000, 4000, 8000, 16000, 30000},
         State::Backoff,
         2},
        {"stable again: the short ones are forgotten",
         "cascascaSscf",
         {250, 500, 250, 500},
         State::Backoff,
         -1},
        {"stopping while connected: the goodbye, then no retry", "caxf", {-1}, State::Stopped, -1},
        {"stopping while backing off: stopped, no new try", "cfxc", {250}, State::Stopped, -1},
        {"stopping while connecting", "cxX", {}, State::Stopped, -1},
        {"the goodbye done", "caxX", {}, State::Stopped, -1},
        {"no second try while one is under way", "ccca", {}, State::Connected, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MqttConnectionState st;
        QList<int> retries;
        int failures = 0, takeOverAt = -1;
        for (const char *e = c.events; *e; ++e) {
            switch (*e) {
            case 'c':
                if (st.canConnect())
                    st.connecting();
                break;
            case 'a':
                st.accepted();
                break;
            case 'f':
            case 's': {
                const auto f = st.failed(*e == 's');
                retries << (f.retry ? f.retryMs : -1);
                if (f.tellTakeOver)
                    takeOverAt = failures;
                ++failures;
                break;
            }
            case 'S':
                st.stable();
                break;
            case 'x':
                st.stopping();
                break;
            case 'X':
                st.stopped();
                break;
            }
        }
        EXPECT_EQ(retries, c.retries);
        EXPECT_EQ(st.state(), c.end) << MqttConnectionState::name(st.state());
        EXPECT_EQ(takeOverAt, c.takeOverAt);
    }
}

TEST(ConnectionState, EachKindOfFailureIsToldOnceUntilSolved)
{
    MqttConnectionState st;
    st.connecting();
    EXPECT_TRUE(st.accepted()); // the first connection ever
    EXPECT_TRUE(st.failed(false).retry);
    EXPECT_TRUE(st.tell("down"));
    st.connecting();
    st.failed(false);
    EXPECT_FALSE(st.tell("down")); // the same problem again
    st.connecting();
    st.refusedAndTold();
    EXPECT_TRUE(st.tell("login"));
    EXPECT_TRUE(st.failed(false).toldAlready); // the refusal had its line
    st.connecting();
    EXPECT_FALSE(st.accepted()); // not the first: the line says it is back
    EXPECT_TRUE(st.takeDownTold());
    EXPECT_FALSE(st.takeDownTold());
    st.solved("login");
    st.failed(false);
    EXPECT_FALSE(st.failed(false).toldAlready);
    EXPECT_TRUE(st.tell("login")); // solved, so told anew
    st.stable();
    EXPECT_TRUE(st.tell("login"));
}

TEST(Outbox, WindowAcknowledgementsAndResendingInOrder)
{
    QTemporaryDir dir;
    MqttShared shared;
    QString error;
    ASSERT_TRUE(shared.spool.open(dir.filePath("spool.log"), 1 << 22, &error));
    for (int i = 1; i <= MqttOutbox::Window + 88; ++i)
        ASSERT_EQ(shared.spool.append("t/1/reading", QByteArray::number(i)),
                  MqttSpool::Append::Stored);
    MqttOutbox outbox(shared);
    QMap<int, QByteArray> sent; // mid -> payload
    int nextMid = 0;
    bool failing = false;
    const MqttOutbox::Send send = [&](const QByteArray &, const QByteArray &payload) {
        if (failing)
            return 0;
        sent.insert(++nextMid, payload);
        return nextMid;
    };
    ASSERT_TRUE(outbox.fill(send));
    EXPECT_EQ(outbox.inFlight(), MqttOutbox::Window);
    EXPECT_EQ(shared.inFlight.load(), MqttOutbox::Window);
    // Acknowledged ones leave the spool and make room for as many.
    for (int mid = 1; mid <= 10; ++mid)
        EXPECT_TRUE(outbox.acknowledge(mid));
    EXPECT_FALSE(outbox.acknowledge(10)); // twice
    EXPECT_FALSE(outbox.acknowledge(9999));
    EXPECT_EQ(shared.acknowledged.load(), 10);
    EXPECT_EQ(outbox.waiting(), MqttOutbox::Window + 78);
    ASSERT_TRUE(outbox.fill(send));
    EXPECT_EQ(outbox.inFlight(), MqttOutbox::Window);
    EXPECT_EQ(sent.size(), MqttOutbox::Window + 10);
    // A send that fails keeps the message: the connection is lost, and the
    // next one sends everything not acknowledged again, oldest first.
    for (int mid = 11; mid <= 100; ++mid)
        outbox.acknowledge(mid);
    failing = true;
    EXPECT_FALSE(outbox.fill(send));
    outbox.dropInFlight();
    EXPECT_TRUE(outbox.idle());
    EXPECT_EQ(shared.inFlight.load(), 0);
    failing = false;
    sent.clear();
    outbox.resendAll();
    ASSERT_TRUE(outbox.fill(send));
    ASSERT_FALSE(sent.isEmpty());
    EXPECT_EQ(sent.first(), QByteArray("101"));
    QList<int> order;
    for (const QByteArray &p : std::as_const(sent))
        order << p.toInt();
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(outbox.waiting(), MqttOutbox::Window + 88 - 100);
    for (auto it = sent.begin(); it != sent.end(); ++it)
        outbox.acknowledge(it.key());
    EXPECT_TRUE(outbox.fill(send));
    EXPECT_EQ(outbox.waiting(), qint64(outbox.inFlight()));
}

namespace
{

// The connection as the retained part sees it, on a clock the test moves.
struct WireLog {
    struct Sent {
        QString topic;
        QByteArray payload;
    };
    QList<Sent> sent;
    QStringList subscribed, unsubscribed;
    QList<int> subscribeMids;
    int nextMid = 0;
    qint64 now = 100000;
    QMultiMap<qint64, std::function<void()>> timers;
    QByteArray health = "{\"spool\":0}";

    MqttRetained::Wire wire()
    {
        return {[this](const QString &t, const QByteArray &p) {
                    sent.push_back({t, p});
                    return ++nextMid;
                },
                [this](const QString &f) {
                    subscribed << f;
                    subscribeMids << ++nextMid;
                    return nextMid;
                },
                [this](const QString &f) { unsubscribed << f; },
                [this] { return health; },
                [this] { return now; },
                [this](int ms, std::function<void()> call) { timers.insert(now + ms, call); }};
    }
    // Moves the clock on, running each call that falls due on the way.
    void advance(qint64 ms)
    {
        const qint64 until = now + ms;
        while (!timers.isEmpty() && timers.firstKey() <= until) {
            now = timers.firstKey();
            const auto call = timers.take(now);
            call();
        }
        now = until;
    }
    int clears() const
    {
        return int(std::count_if(sent.begin(), sent.end(),
                                 [](const Sent &s) { return s.payload.isEmpty(); }));
    }
    void ackSubscriptions(MqttRetained &r)
    {
        for (int mid : std::exchange(subscribeMids, {}))
            r.subscribed(mid);
    }
    void ackAll(MqttRetained &r, int from)
    {
        for (int mid = from; mid <= nextMid; ++mid)
            r.acknowledge(mid);
    }
};

MqttConfig retainedConfig()
{
    MqttConfig c;
    c.prefix = "lab";
    c.discovery = true;
    c.machineId = "machine";
    c.benchKey = "bench1";
    return c;
}

DiscoverySetup retainedSetup(const MqttConfig &c)
{
    return {c.discoveryPrefix, c.prefix, c.benchKey, "1.0", {}, {}};
}

LoggedReading reading(int address, int seq)
{
    LoggedReading r;
    r.time = QDateTime::currentDateTime();
    r.address = address;
    r.seq = seq;
    return r;
}

} // namespace

TEST(Retained, AnnouncesInOrderAndKeepsStatesToTheirInterval)
{
    const MqttConfig config = retainedConfig();
    WireLog w;
    MqttRetained r(config, retainedSetup(config), w.wire());
    r.setModules({1, 2});
    r.takeReadings({reading(1, 1)}); // before any connection: kept for it
    r.healthChanged();
    EXPECT_TRUE(w.sent.isEmpty());
    r.connected();
    ASSERT_GE(w.sent.size(), 3);
    EXPECT_EQ(w.sent[0].topic, "lab/status");
    EXPECT_EQ(w.sent[0].payload, "online");
    EXPECT_EQ(w.sent[1].topic, "lab/1/state");
    EXPECT_EQ(w.sent[2].topic, "lab/health");
    // The logger's own configs first; the modules' once those are acknowledged.
    const auto logger = discoveryLoggerConfigs(retainedSetup(config));
    const int before = int(w.sent.size());
    EXPECT_EQ(before, 3 + logger.size());
    EXPECT_EQ(w.subscribed,
              (QStringList{"lab/+/state", discoveryNodeFilter("homeassistant", "bench1"),
                           discoveryNodeFilter("homeassistant", benchKey("machine", "lab")),
                           "homeassistant/status"}));
    w.ackAll(r, 1);
    EXPECT_EQ(w.sent.size(), before + 2 * discoveryConfigs(retainedSetup(config), 1).size());
    EXPECT_TRUE(r.idle());

    // Readings within the state interval: one state, the last one when due.
    w.sent.clear();
    r.takeReadings({reading(1, 2)});
    w.advance(300);
    r.takeReadings({reading(1, 3)});
    EXPECT_TRUE(w.sent.isEmpty());
    w.advance(config.stateIntervalMs);
    r.publishDue();
    ASSERT_EQ(w.sent.size(), 1);
    EXPECT_EQ(QJsonDocument::fromJson(w.sent[0].payload)["reading"]["seq"].toInteger(), 3);
    // A module not answering is told at once, and back at once too.
    r.setAnswering(1, false);
    r.takeReadings({reading(1, 4)});
    EXPECT_EQ(w.sent.size(), 3);
    // The same health is not sent twice.
    w.sent.clear();
    w.advance(2000);
    r.healthChanged();
    EXPECT_TRUE(w.sent.isEmpty());
    w.health = "{\"spool\":1}";
    r.healthChanged();
    EXPECT_EQ(w.sent.size(), 1);
    // Offline: changes wait for the next connection.
    r.disconnected();
    w.sent.clear();
    r.setAnswering(2, false);
    EXPECT_TRUE(w.sent.isEmpty());
}

TEST(Retained, LeftoversUnderItsOwnTopicsAreCleared)
{
    const MqttConfig config = retainedConfig();
    const QString node = discoveryNode(retainedSetup(config));
    const QString legacyNode = QStringLiteral("quorvel_") + benchKey("machine", "lab");
    struct Case {
        QString topic;
        QByteArray payload;
        bool retained;
        bool cleared;
    };
    const Case cases[] = {
        {"lab/9/state", "{}", true, true},    // a module not polled
        {"lab/1/state", "{}", true, false},   // polled
        {"lab/9/state", "{}", false, false},  // live, not a leftover
        {"lab/9/state", "", true, false},     // cleared already
        {"lab/x9/state", "{}", true, false},  // no address
        {"lab/999/state", "{}", true, false}, // no address either
        {"homeassistant/sensor/" + node + "/m9_voltage/config", "{}", true, true},
        {"homeassistant/sensor/" + node + "/m1_voltage/config", "{}", true, false},
        {"homeassistant/sensor/" + node + "/spool/config", "{}", true, false},
        {"homeassistant/sensor/" + legacyNode + "/m1_voltage/config", "{}", true, true},
        {"homeassistant/sensor/quorvel_other/m9_voltage/config", "{}", true, false},
        {"homeassistant/sensor/" + node + "/deep/m9/config", "{}", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.topic.toStdString() + (c.retained ? " retained" : " live"));
        WireLog w;
        MqttRetained r(config, retainedSetup(config), w.wire());
        r.setModules({1, 2});
        r.connected();
        w.sent.clear();
        r.message(c.topic, c.payload, c.retained);
        ASSERT_EQ(w.sent.size(), c.cleared ? 1 : 0);
        if (c.cleared) {
            EXPECT_EQ(w.sent[0].topic, c.topic);
            EXPECT_TRUE(w.sent[0].payload.isEmpty());
        }
    }
}

TEST(Retained, ATopicIsClearedAtMostOnceInAFewSeconds)
{
    // Another client puts the same leftover back at once, and the logger
    // connects again and again: one clear in ClearAgainAfterMs.
    const MqttConfig config = retainedConfig();
    WireLog w;
    MqttRetained r(config, retainedSetup(config), w.wire());
    r.setModules({1});
    for (int i = 0; i < 20; ++i) {
        r.connected();
        w.ackAll(r, 1);
        r.message("lab/9/state", "{}", true);
        r.disconnected();
        w.advance(MqttRetained::ClearAgainAfterMs / 4);
    }
    EXPECT_EQ(w.clears(), 5);
}

TEST(Retained, ForeignFloodsCostABoundedAmount)
{
    const MqttConfig config = retainedConfig();
    const QString node = discoveryNode(retainedSetup(config));
    WireLog w;
    MqttRetained r(config, retainedSetup(config), w.wire());
    r.setModules({1});
    r.connected();
    w.ackAll(r, 1);
    w.ackSubscriptions(r);
    // What the broker holds under the logger's node, all of it handed over
    // at each subscription, less what was cleared.
    QStringList held;
    for (int i = 0; i < 5000; ++i)
        held << QStringLiteral("homeassistant/sensor/%1/m9_x%2/config").arg(node).arg(i);
    const auto replay = [&] {
        for (const QString &t : std::as_const(held))
            r.message(t, "{}", true);
    };
    int passes = 0;
    qint64 lastPassAt = -1;
    while (!held.isEmpty() && passes < 100) {
        const int clearsBefore = w.clears();
        const qint64 passAt = w.now;
        replay();
        const int cleared = w.clears() - clearsBefore;
        EXPECT_GT(cleared, 0);
        EXPECT_LE(cleared, MqttRetained::ClearsPerPass);
        if (lastPassAt >= 0) {
            EXPECT_GE(passAt - lastPassAt, MqttRetained::NextPassAfterMs);
        }
        lastPassAt = passAt;
        for (auto it = w.sent.end() - cleared; it != w.sent.end(); ++it)
            held.removeOne(it->topic);
        w.ackAll(r, 1);
        ++passes;
        // The pass ends, and the next one subscribes again a few seconds on.
        w.unsubscribed.clear();
        w.subscribed.clear();
        w.advance(MqttRetained::CleanUpForMs);
        EXPECT_EQ(w.unsubscribed.size(), 3);
        w.advance(MqttRetained::NextPassAfterMs);
        if (!held.isEmpty()) {
            EXPECT_EQ(w.subscribed.size(), 3);
            w.ackSubscriptions(r);
        }
    }
    EXPECT_TRUE(held.isEmpty()) << held.size() << " left after " << passes << " passes";
    // Done: no pass comes again.
    w.subscribed.clear();
    w.advance(60000);
    EXPECT_TRUE(w.subscribed.isEmpty());
    EXPECT_TRUE(r.idle());
}

TEST(Retained, ManyOnlineAnnouncementsMakeAFewRediscoveries)
{
    const MqttConfig config = retainedConfig();
    WireLog w;
    MqttRetained r(config, retainedSetup(config), w.wire());
    r.setModules({1, 2, 3});
    r.connected();
    const auto isConfig = [](const WireLog::Sent &s) { return s.topic.endsWith("/config"); };
    const auto configs = [&] { return std::count_if(w.sent.begin(), w.sent.end(), isConfig); };
    w.ackAll(r, 1);
    const auto once = configs();
    w.sent.clear();
    for (int i = 0; i < 10000; ++i) {
        r.message("homeassistant/status", "online", false);
        w.ackAll(r, 1);
        if (i % 100 == 0)
            w.advance(1);
    }
    w.advance(MqttRetained::RediscoverGapMs);
    w.ackAll(r, 1);
    EXPECT_EQ(configs(), once); // the one, late
    EXPECT_EQ(w.timers.size(), 0);
    r.message("homeassistant/status", "offline", false);
    EXPECT_EQ(configs(), once);
}
