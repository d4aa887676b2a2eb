// The MQTT options as the logger reads them, from its command line and its
// configuration file.
#include "logger/core/logoptions.h"
#include "testing/scratch.h"

#include <QSysInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

TEST(LoggerMqttOptions, ReadWithTheOthers)
{
    // The list holds arguments only, without the program name. It mixes both spellings,
    // "--mqtt=value" and "--mqtt-spool-max value", so both must parse.
    const ParsedLogOptions p =
        parseLogOptions({"--port", "/dev/ttyUSB1", "--address", "1,2",
                         "--mqtt=mqtt://127.0.0.1:1884", "--mqtt-spool-max", "64M"});
    ASSERT_TRUE(p.error.isEmpty()) << p.error.toStdString();
    EXPECT_TRUE(p.options.mqtt.enabled());
    EXPECT_EQ(p.options.mqtt.broker.port, 1884);
    // The M suffix counts in binary: 64M is 64 * 1048576 = 67108864 bytes.
    EXPECT_EQ(p.options.mqtt.spoolCap, qint64(64) << 20);
    // With no --mqtt-prefix given, the prefix is built from the host name, made fit for one topic
    // level, and the port without its "/dev/".
    EXPECT_EQ(p.options.mqtt.prefix,
              QStringLiteral("quorvel/%1/ttyUSB1").arg(topicLevel(QSysInfo::machineHostName())));

    EXPECT_FALSE(parseLogOptions({"--port", "COM1", "--address", "1"}).options.mqtt.enabled());
}

TEST(LoggerMqttOptions, ConfigFileLinesAndRefusals)
{
    QTemporaryDir dir;
    const QString conf = dir.filePath("log.conf");
    ASSERT_TRUE(writeFile(
        conf, "port COM2\naddress 3\nmqtt mqtt://[::1]\nmqtt-prefix lab/rack1 # a comment\n"));
    const ParsedLogOptions p = parseLogOptions({"--config", conf});
    ASSERT_TRUE(p.error.isEmpty()) << p.error.toStdString();
    // The brackets belong to the URL's syntax for IPv6, so the host comes out without them.
    EXPECT_EQ(p.options.mqtt.broker.host, QLatin1String("::1"));
    EXPECT_EQ(p.options.mqtt.prefix, QLatin1String("lab/rack1"));

    struct Case {
        QStringList args;
        const char *mention;
    };
    const QList<Case> cases = {
        {{"--mqtt-password", "hunter2"}, "--mqtt-password"},
        {{"--mqtt", "ftp://x"}, "--mqtt"},
        {{"--mqtt"}, "--mqtt"},
        {{"--mqtt-prefix", "a/#"}, "--mqtt-prefix"},
        {{"--mqtt-cert", "/etc/hostname"}, "--mqtt"},
    };
    // A valid port and address come first, leaving the added arguments as the reason for the
    // refusal.
    for (const Case &c : cases) {
        const ParsedLogOptions r =
            parseLogOptions(QStringList{"--port", "COM1", "--address", "1"} + c.args);
        // This is a substring match: "--mqtt" is also found in a message that names "--mqtt-cert".
        EXPECT_TRUE(r.error.contains(QLatin1String(c.mention))) << r.error.toStdString();
        // An error ends up on stderr, so it may name the password option but must not repeat its
        // value.
        EXPECT_FALSE(r.error.contains(QLatin1String("hunter2"))) << r.error.toStdString();
    }
}
