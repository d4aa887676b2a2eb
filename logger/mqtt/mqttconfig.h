#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <optional>

// What the logger needs to reach a broker: parsed from its options, checked
// before anything opens, free of the client library.

struct BrokerUrl {
    QString host;
    int port = 0;
    bool tls = false;
};

// mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883); an IPv6 host in
// brackets. A user or password in the URL is refused: it would show in the
// process list.
std::optional<BrokerUrl> parseBrokerUrl(const QString &text, QString *error);

// Spool size with an optional K, M or G suffix (powers of 1024).
std::optional<qint64> parseByteSize(const QString &text);

inline constexpr qint64 DefaultSpoolCap = qint64(1) << 30;

// Environment variable that may hold the broker password.
inline constexpr char PasswordEnvVar[] = "QUORVEL_MQTT_PASSWORD";

struct MqttConfig {
    BrokerUrl broker;
    QString prefix; // empty until finished: then the default or the one given
    QString user;
    QString passwordFile;
    QByteArray password; // never printed
    QString caFile;      // empty: the system's store
    QString certFile;
    QString keyFile;
    QString spoolDir; // empty: beside the workbooks
    qint64 spoolCap = DefaultSpoolCap;
    QString clientId;
    int keepAliveSeconds = 10;
    bool enabled() const { return !broker.host.isEmpty(); }
};

// Names of the options this area takes, for the logger's parser and help.
struct MqttOptionHelp {
    const char *name;
    const char *value;
    const char *text;
};
const QList<MqttOptionHelp> &mqttOptionHelp();

// The options as a section of --help.
QString mqttHelpText();

// True when name (with its leading dashes) belongs to this area.
bool isMqttOption(const QString &name);

// Takes one option and its value. On a refusal error names the option.
bool applyMqttOption(MqttConfig &config, const QString &name, const QString &value, QString *error);

// Completes the config once every option is in: reads the password (file
// first, then the environment), fills the default prefix and client id, and
// checks that the parts fit together. portName is what --port was given.
bool finishMqttConfig(MqttConfig &config, const QString &hostName, const QString &portName,
                      const QProcessEnvironment &env, QString *error);

// One topic level made safe: anything but letters, digits, '.', '_' and '-'
// becomes '_', so a name can hold no wildcard and no level separator.
QString topicLevel(const QString &name);

// The port as one topic level: /dev/ttyUSB0 -> ttyUSB0, /dev/pts/3 -> pts_3.
QString portTopicLevel(const QString &portName);

// quorvel/<hostname>/<port name>, each level made safe.
QString defaultPrefix(const QString &hostName, const QString &portName);

QString readingTopic(const QString &prefix, int address);
QString stateTopic(const QString &prefix, int address);
QString statusTopic(const QString &prefix);

// host:port as written in log lines, the IPv6 form in brackets.
QString brokerText(const BrokerUrl &url);
