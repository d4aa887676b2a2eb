// The plain rules: broker URLs, options, topics, payloads and the spool file.
#include "logger/mqtt/mqttconfig.h"
#include "logger/mqtt/mqttpayload.h"
#include "logger/mqtt/mqttspool.h"
#include "testing/scratch.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>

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
            continue;
        }
        EXPECT_EQ(url->host, QLatin1String(c.host)) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->tls, c.tls) << c.text;
    }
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

    MqttReading r;
    r.time = QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9, 512), QTimeZone(3600));
    r.address = 2;
    r.voltage_mV = 12345;
    r.current_uA = 678;
    r.power_mW = 9;
    r.seq = 65534;
    r.run = "2026-03-05T14:00:00.000+01:00";
    r.book = QString::fromUtf8("2026-03-05_14时00分00秒 addr 2");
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
    EXPECT_EQ(o["book"].toString(), r.book);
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
