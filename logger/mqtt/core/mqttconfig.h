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
// process list. No error ever holds what stood before an '@'.
std::optional<BrokerUrl> parseBrokerUrl(const QString &text, QString *error);

// The URL as it may be shown: any user information replaced by "…@".
QString urlForMessages(const QString &text);

// Checks a topic prefix: no wildcard, control character or empty level, no
// leading '/' or '$' (the broker's own topics), at most MaxPrefixBytes in
// UTF-8. Trailing slashes are dropped. On a refusal why says what is wrong.
std::optional<QString> checkTopicPrefix(const QString &text, QString *why);
inline constexpr int MaxPrefixBytes = 256;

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
    QString clientId;  // empty until finished: then the default or the one given
    QString machineId; // empty until finished: then the system's machine id
    bool discovery = false;
    QString discoveryPrefix = QStringLiteral("homeassistant");
    int keepAliveSeconds = 10;
    // The retained state Home Assistant reads goes out at most this often a
    // module; the reading topic carries every reading all the same.
    qint64 stateIntervalMs = 1000;
    // The bench's key in discovery: the machine and the adapter, set once
    // the port is found. Empty: the older key of the machine and the prefix.
    QString benchKey;
    QString pageUrl; // the logger's page with --http, for Home Assistant's device pages
    bool enabled() const { return !broker.host.isEmpty(); }
};

// Names of the options this area takes, for the logger's parser and help.
struct MqttOptionHelp {
    const char *name;
    const char *value; // nullptr: a switch that takes no value
    const char *text;
};
const QList<MqttOptionHelp> &mqttOptionHelp();

// The options as a section of --help.
QString mqttHelpText();

// True when that option is a switch: it takes no value.
bool isMqttSwitch(const QString &name);

// Takes one option and its value. On a refusal error names the option.
bool applyMqttOption(MqttConfig &config, const QString &name, const QString &value, QString *error);

// Completes the config once every option is in: reads the password (file
// first, then the environment), fills the default prefix and client id, and
// checks that the parts fit together. portName is what --port was given.
// The default client id is quorvel-log-<hostname>-<port name>-<hash>, the
// hash taken over the machine id, the prefix and the port, so that two
// loggers differ even on cloned systems with one host name; cut to 128
// characters with the hash kept.
bool finishMqttConfig(MqttConfig &config, const QString &hostName, const QString &portName,
                      const QProcessEnvironment &env, QString *error);

// One topic level made safe: anything but letters, digits, '.', '_' and '-'
// becomes '_', so a name can hold no wildcard and no level separator.
QString topicLevel(const QString &name);

// The port as one topic level: /dev/ttyUSB0 -> ttyUSB0, /dev/pts/3 -> pts_3.
QString portTopicLevel(const QString &portName);

// quorvel/<hostname>/<port name>, each level made safe.
QString defaultPrefix(const QString &hostName, const QString &portName);

// The machine's lasting name for keys: `given` (--mqtt-machine-id) when set,
// else the system's machine id, else the host name.
QString machineIdOr(const QString &given, const QString &hostName);

QString readingTopic(const QString &prefix, int address);
QString stateTopic(const QString &prefix, int address);
QString statusTopic(const QString &prefix);
QString healthTopic(const QString &prefix);

// Longest --mqtt-state-interval: a state older than this is no state.
inline constexpr qint64 MaxStateIntervalMs = 3600 * 1000;

// A short hex name for one bench: the machine id and a name of the bench
// (the adapter's identity; before, the prefix), hashed.
QString benchKey(const QString &machineId, const QString &prefix);

// A run's name, unique per logger: its start time and its client id, hashed.
QString runName(const QString &startTime, const QString &clientId);

inline constexpr int MaxClientIdLength = 128;

// host:port as written in log lines, the IPv6 form in brackets.
QString brokerText(const BrokerUrl &url);
