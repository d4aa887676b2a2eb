/*
 * Checks and completes the settings for publishing to an MQTT broker, and builds the names derived
 * from them. Options arrive one at a time through applyMqttOption(), which judges each value
 * alone. finishMqttConfig() runs once after the last of them, checks how they fit together, reads
 * the password and fills in the default prefix and client id. The topic functions then append to
 * that finished prefix, counting on checkTopicPrefix() or defaultPrefix() to have left no slash at
 * its end.
 */
#include "logger/mqtt/core/mqttconfig.h"

#include "options/optiontable.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <cstring>

QString urlForMessages(const QString &text)
{
    // The last '@' anywhere: a password may hold a '/' or a ':' that no URL
    // parser would take as part of it.
    const qsizetype at = text.lastIndexOf(u'@');
    if (at < 0)
        return text;
    const qsizetype scheme = text.indexOf(QLatin1String("://"));
    const bool plainScheme = scheme >= 0 && scheme < at && !text.left(scheme).contains(u'@');
    return (plainScheme ? text.left(scheme + 3) : QString()) + QStringLiteral("…@") +
           text.mid(at + 1);
}

std::optional<BrokerUrl> parseBrokerUrl(const QString &text, QString *error)
{
    // Refusals quote this form, never the raw text, so a password typed into the URL does not
    // reach the message.
    const QString shown = urlForMessages(text);
    auto fail = [&](const QString &why) -> std::optional<BrokerUrl> {
        if (error)
            *error = QStringLiteral("'%1': %2").arg(shown, why);
        return std::nullopt;
    };
    // Tested on the raw text before parsing, so a URL with credentials gets this advice even where
    // QUrl would call it invalid.
    if (text.contains(u'@'))
        return fail(QStringLiteral("no user or password in the URL; use --mqtt-user and "
                                   "--mqtt-password-file or %1")
                        .arg(QLatin1String(PasswordEnvVar)));
    // Strict mode refuses malformed text, where the default mode would try to repair it.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return fail(QStringLiteral("not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"));
    BrokerUrl out;
    if (url.scheme() == QLatin1String("mqtt"))
        out.tls = false;
    else if (url.scheme() == QLatin1String("mqtts"))
        out.tls = true;
    else
        return fail(QStringLiteral("the scheme must be mqtt:// or mqtts://"));
    // A single trailing slash is tolerated; a longer path, a query or a fragment would otherwise
    // be dropped silently.
    if (!(url.path().isEmpty() || url.path() == QLatin1String("/")) || url.hasQuery() ||
        url.hasFragment())
        return fail(QStringLiteral("only a host and a port may follow the scheme"));
    out.host = url.host();
    out.port = url.port(out.tls ? 8883 : 1883);
    if (out.port < 1 || out.port > 65535)
        return fail(QStringLiteral("the port must be 1 to 65535"));
    return out;
}

// Returns the prefix to use, which can differ from the text: "a/b//" becomes "a/b". Callers must
// keep the returned value, because the topic functions add their own slash.
std::optional<QString> checkTopicPrefix(const QString &text, QString *why)
{
    auto fail = [&](const QString &what) -> std::optional<QString> {
        if (why)
            *why = what;
        return std::nullopt;
    };
    QString p = text;
    while (p.endsWith(u'/'))
        p.chop(1);
    // Also reached by a text of slashes alone, such as "///", once they are all cut.
    if (p.isEmpty())
        return fail(QStringLiteral("a prefix needs at least one level"));
    if (p.startsWith(u'/'))
        return fail(QStringLiteral("no leading '/': it would make an empty first level"));
    if (p.startsWith(u'$'))
        return fail(QStringLiteral("no leading '$': such topics belong to the broker, which "
                                   "drops what a client publishes there"));
    // Surrogates are refused as a whole, so a character outside the Basic Multilingual Plane, such
    // as an emoji, cannot be used in a prefix.
    const bool control = std::any_of(p.begin(), p.end(), [](QChar c) {
        return c.unicode() < 0x20 || c.unicode() == 0x7f || c.isSurrogate();
    });
    // '+' and '#' are wildcards for subscribers, and MQTT forbids them in a topic that is
    // published to.
    if (p.contains(u'+') || p.contains(u'#') || control || p.contains(QLatin1String("//")))
        return fail(QStringLiteral("no '+', '#', control character or empty level"));
    // Counted in UTF-8 bytes, as MQTT counts a topic's length: an 'é' takes two.
    if (p.toUtf8().size() > MaxPrefixBytes)
        return fail(QStringLiteral("at most %1 bytes").arg(MaxPrefixBytes));
    return p;
}

std::optional<qint64> parseByteSize(const QString &text)
{
    QString t = text.trimmed();
    qint64 unit = 1;
    if (!t.isEmpty()) {
        const QChar last = t.back().toUpper();
        // One letter in either case is understood: 10, 20 or 30 is the power of two it stands for,
        // so "64K" is 64 shifted by 10, or 65536. Without a letter the number is bytes.
        const int shift = last == u'K' ? 10 : last == u'M' ? 20 : last == u'G' ? 30 : 0;
        if (shift) {
            unit = qint64(1) << shift;
            t.chop(1);
        }
    }
    bool ok = false;
    const qint64 n = t.toLongLong(&ok);
    // The limit is divided by the unit rather than n multiplied, so the test itself cannot
    // overflow. With G the unit is 2^30, which leaves n at most 2^20, or 1048576.
    if (!ok || n <= 0 || n > (qint64(1) << 50) / unit)
        return std::nullopt;
    return n * unit;
}

// The one list of broker options: the help, the option table in the logger's reader and
// isMqttSwitch() all go by it. A null value name marks a switch. An entry added here also needs
// its branch in applyMqttOption(), which otherwise answers "unknown option".
const QList<MqttOptionHelp> &mqttOptionHelp()
{
    static const QList<MqttOptionHelp> help = {
        {"--mqtt", "URL",
         "publish every reading to mqtt://HOST[:PORT] or mqtts://HOST[:PORT] "
         "(default: off)"},
        {"--mqtt-prefix", "TOPIC", "topic prefix (default: quorvel/<hostname>/<port name>)"},
        {"--mqtt-user", "NAME", "user name for the broker (default: none)"},
        {"--mqtt-password-file", "FILE",
         "file whose first line is the password (default: the environment variable "
         "QUORVEL_MQTT_PASSWORD, else none)"},
        {"--mqtt-ca", "FILE", "CA certificates to verify the broker with (default: the system's)"},
        {"--mqtt-cert", "FILE", "client certificate for mqtts:// (default: none)"},
        {"--mqtt-key", "FILE", "private key of the client certificate (default: none)"},
        {"--mqtt-spool", "DIR",
         "folder of the spool of readings not yet acknowledged (default: the output folder)"},
        {"--mqtt-spool-max", "SIZE", "largest spool, with K, M or G (default: 1G)"},
        {"--mqtt-client-id", "ID",
         "MQTT client id, unique on the broker (default: quorvel-log-<hostname>-<port "
         "name>-<hash of the machine id, prefix and port>)"},
        {"--mqtt-discovery", nullptr,
         "announce every module to Home Assistant by MQTT discovery (default: off)"},
        {"--mqtt-discovery-prefix", "TOPIC",
         "Home Assistant's discovery prefix (default: "
         "homeassistant)"},
        {"--mqtt-state-interval", "TIME",
         "send each module's retained state (what Home Assistant records) at most once per "
         "TIME; the reading topic still gets every reading (default: 1s)"},
    };
    return help;
}

QString mqttHelpText()
{
    QList<OptionRow> rows;
    // The setters stay empty because these rows are only printed, never used to read options.
    for (const auto &h : mqttOptionHelp())
        rows.append({QLatin1String(h.name), QLatin1String(h.value), QLatin1String(h.text), {}});
    return QStringLiteral(
               "\nPublishing every reading to an MQTT broker (QoS 1, kept in a spool on\n"
               "disk until the broker has it):\n") +
           optionHelp(rows) +
           QStringLiteral("The password is never taken on the command line. Topics and payloads:\n"
                          "see the machine interfaces below.\n");
}

bool isMqttSwitch(const QString &name)
{
    for (const auto &h : mqttOptionHelp())
        if (name == QLatin1String(h.name))
            return h.value == nullptr;
    // An unknown name is not a switch, so applyMqttOption() goes on and refuses it in its last
    // branch.
    return false;
}

// Takes one option into config, or returns false with the option's name and the reason in *error.
// Each branch checks before it assigns, so a refused value leaves config as it was. Rules between
// options wait for finishMqttConfig(), because options may come in any order.
bool applyMqttOption(MqttConfig &config, const QString &name, const QString &value, QString *error)
{
    auto fail = [&](const QString &why) {
        if (error)
            *error = name + QStringLiteral(": ") + why;
        return false;
    };
    // Ahead of the test for an empty value, so the advice comes either way, and the value itself
    // is not repeated in the message.
    if (name == QLatin1String("--mqtt-password"))
        return fail(QStringLiteral("a password is never given as an option; use "
                                   "--mqtt-password-file FILE or %1")
                        .arg(QLatin1String(PasswordEnvVar)));
    // Every switch in the list ends up setting discovery. A second switch would need its name
    // tested here.
    if (isMqttSwitch(name)) {
        if (!value.isEmpty())
            return fail(QStringLiteral("takes no value"));
        config.discovery = true;
        return true;
    }
    // Thanks to this, an empty field in MqttConfig can mean "not given" when finishMqttConfig()
    // looks at it.
    if (value.isEmpty())
        return fail(QStringLiteral("needs a value"));
    if (name == QLatin1String("--mqtt")) {
        QString why;
        const auto url = parseBrokerUrl(value, &why);
        if (!url)
            return fail(why);
        config.broker = *url;
    } else if (name == QLatin1String("--mqtt-prefix") ||
               name == QLatin1String("--mqtt-discovery-prefix")) {
        QString why;
        const auto p = checkTopicPrefix(value, &why);
        if (!p)
            return fail(
                QStringLiteral("'%1' is not a topic prefix: %2")
                    .arg(value.left(80) + (value.size() > 80 ? QStringLiteral("…") : QString()),
                         why));
        (name == QLatin1String("--mqtt-prefix") ? config.prefix : config.discoveryPrefix) = *p;
    } else if (name == QLatin1String("--mqtt-client-id")) {
        // The same characters are refused as in a topic prefix. The length below is counted in
        // QChars, not in UTF-8 bytes.
        const bool control = std::any_of(value.begin(), value.end(), [](QChar c) {
            return c.unicode() < 0x20 || c.unicode() == 0x7f || c.isSurrogate();
        });
        if (control || value.size() > MaxClientIdLength)
            return fail(QStringLiteral("a client id is 1 to %1 characters, none of them a "
                                       "control character")
                            .arg(MaxClientIdLength));
        config.clientId = value;
    } else if (name == QLatin1String("--mqtt-state-interval")) {
        // Both limits are included: 100ms passes, 99ms does not.
        const auto ms = parseDurationMs(value);
        if (!ms || *ms < 100 || *ms > MaxStateIntervalMs)
            return fail(QStringLiteral("'%1' is not a time from 100ms to 1h, such as 1s or 10s")
                            .arg(value.left(80)));
        config.stateIntervalMs = *ms;
    } else if (name == QLatin1String("--mqtt-user")) {
        config.user = value;
    } else if (name == QLatin1String("--mqtt-password-file")) {
        config.passwordFile = value;
    } else if (name == QLatin1String("--mqtt-ca")) {
        config.caFile = value;
    } else if (name == QLatin1String("--mqtt-cert")) {
        config.certFile = value;
    } else if (name == QLatin1String("--mqtt-key")) {
        config.keyFile = value;
    } else if (name == QLatin1String("--mqtt-spool")) {
        config.spoolDir = value;
    } else if (name == QLatin1String("--mqtt-spool-max")) {
        const auto n = parseByteSize(value);
        // 1 << 16 is 65536 bytes, so 64K passes and 63K, or 64512, does not.
        if (!n || *n < (qint64(1) << 16))
            return fail(QStringLiteral("'%1' is not a size of at least 64K, such as 512M or 1G")
                            .arg(value));
        config.spoolCap = *n;
    } else {
        return fail(QStringLiteral("unknown option"));
    }
    return true;
}

namespace
{

// A password is one line; a file much larger is not a password file.
constexpr qint64 PasswordFileMaxBytes = 64 * qint64(1024);

// The first line of a small regular file. The type is checked before
// opening and the open does not wait, so a FIFO or a device in its place
// never holds up the start.
std::optional<QByteArray> readFirstLine(const QString &path, QString *why)
{
    QString fault;
    auto content = readSmallFile(path, PasswordFileMaxBytes, &fault);
    if (!content) {
        *why = QStringLiteral("cannot read '%1': %2").arg(path, fault);
        return std::nullopt;
    }
    QByteArray line = *content;
    // Only the line end is cut: "abc\r\ndef" gives "abc", while blanks stay, as they may be part
    // of the password. An empty file gives an empty line, not a failure.
    const qsizetype nl = line.indexOf('\n');
    if (nl >= 0)
        line.truncate(nl);
    while (line.endsWith('\r'))
        line.chop(1);
    return line;
}

// The first hex digits of a SHA-256, to tell names apart: 8 digits keep 32 bits and 12 keep 48.
// Changing the input or the length changes the ids and keys built on it.
QByteArray shortHash(const QByteArray &data, int hexDigits)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().left(hexDigits);
}

} // namespace

static bool readableFile(const QString &path, const char *option, QString *error)
{
    // A link to a regular file passes, a folder does not. Only access is tested; whether the file
    // holds a certificate or key is not looked at.
    const QFileInfo info(path);
    if (info.isFile() && info.isReadable())
        return true;
    if (error)
        *error = QStringLiteral("%1: cannot read '%2'").arg(QLatin1String(option), path);
    return false;
}

// Call it once all options are applied. Besides checking, it fills in password, prefix, machineId
// and clientId, so config is complete only after it returned true. On false, *error starts with
// the option to blame, and some fields may already be set.
bool finishMqttConfig(MqttConfig &config, const QString &hostName, const QString &portName,
                      const QProcessEnvironment &env, QString *error)
{
    if (!config.enabled()) {
        for (const QString *s : {&config.user, &config.passwordFile, &config.caFile,
                                 &config.certFile, &config.keyFile, &config.clientId}) {
            // discovery does not depend on s; it is tested inside the loop to share the message,
            // and the first pass already catches it.
            if (!s->isEmpty() || config.discovery) {
                if (error)
                    *error = QStringLiteral("--mqtt: the broker options need --mqtt URL");
                return false;
            }
        }
        return true;
    }
    // A password file wins: the environment is looked at only when no file was named. An
    // unreadable file is an error and does not fall back to the environment.
    if (!config.passwordFile.isEmpty()) {
        QString why;
        const auto line = readFirstLine(config.passwordFile, &why);
        if (!line) {
            if (error)
                *error = QStringLiteral("--mqtt-password-file: ") + why;
            return false;
        }
        config.password = *line;
    } else if (env.contains(QLatin1String(PasswordEnvVar))) {
        config.password = env.value(QLatin1String(PasswordEnvVar)).toUtf8();
    }
    // An empty password, from an empty file or variable, counts as none and needs no user.
    if (!config.password.isEmpty() && config.user.isEmpty()) {
        if (error)
            *error = QStringLiteral("--mqtt-user: a password is given but no user name");
        return false;
    }
    const bool tlsFiles =
        !config.caFile.isEmpty() || !config.certFile.isEmpty() || !config.keyFile.isEmpty();
    if (tlsFiles && !config.broker.tls) {
        if (error)
            *error = QStringLiteral("--mqtt: certificates need an mqtts:// URL");
        return false;
    }
    // True when exactly one of the two is given; the message then opens with the one that is
    // missing.
    if (config.certFile.isEmpty() != config.keyFile.isEmpty()) {
        if (error)
            *error =
                QStringLiteral("%1: a client certificate needs both --mqtt-cert and "
                               "--mqtt-key")
                    .arg(QLatin1String(config.certFile.isEmpty() ? "--mqtt-cert" : "--mqtt-key"));
        return false;
    }
    if (!config.caFile.isEmpty() && !readableFile(config.caFile, "--mqtt-ca", error))
        return false;
    if (!config.certFile.isEmpty() && !readableFile(config.certFile, "--mqtt-cert", error))
        return false;
    if (!config.keyFile.isEmpty() && !readableFile(config.keyFile, "--mqtt-key", error))
        return false;
    // Has to come before the client id, whose hash includes the prefix.
    if (config.prefix.isEmpty())
        config.prefix = defaultPrefix(hostName, portName);
    config.machineId = machineIdOr(config.machineId, hostName);
    if (config.clientId.isEmpty()) {
        // The line feeds keep the parts apart, so "ab" with "c" does not hash like "a" with "bc".
        // The port goes in as given: /dev/a:b and /dev/a_b look the same once turned into a topic
        // level, but differ here.
        const QByteArray hash = shortHash(config.machineId.toUtf8() + '\n' +
                                              config.prefix.toUtf8() + '\n' + portName.toUtf8(),
                                          8);
        const QString tail = u'-' + QString::fromLatin1(hash);
        // Only the readable part is shortened. The tail is 9 characters, a dash and 8 digits, and
        // gets its room first, so the hash that makes the id distinct survives a long host name.
        config.clientId = (QStringLiteral("quorvel-log-") + topicLevel(hostName) + u'-' +
                           portTopicLevel(portName))
                              .left(MaxClientIdLength - int(tail.size())) +
                          tail;
    }
    return true;
}

// Makes one topic level of any name: letters and digits of ASCII, '.', '_' and '-' stay, and each
// other QChar becomes '_', so "a/b c" gives "a_b_c". Different names can end up alike. An empty
// name gives "_", because an empty level would double the slash.
QString topicLevel(const QString &name)
{
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                        (u >= '0' && u <= '9') || u == '.' || u == '_' || u == '-';
        out += ok ? c : QChar(u'_');
    }
    return out.isEmpty() ? QStringLiteral("_") : out;
}

// "/dev/ttyUSB0" gives "ttyUSB0" and "COM1" stays. Slashes further in become '_':
// "/dev/serial/by-id/x" gives "serial_by-id_x", still a single level.
QString portTopicLevel(const QString &portName)
{
    QString p = portName;
    if (p.startsWith(QLatin1String("/dev/")))
        p = p.mid(5);
    while (p.startsWith(u'/'))
        p = p.mid(1);
    return topicLevel(p);
}

// An id that is already set is kept, so a caller can fix it beforehand.
QString machineIdOr(const QString &given, const QString &hostName)
{
    if (!given.isEmpty())
        return given;
    const QString id = QString::fromLatin1(QSysInfo::machineUniqueId());
    return id.isEmpty() ? hostName : id; // no machine id: the host name is the next best
}

// Host "pc1" with port "/dev/ttyUSB0" gives "quorvel/pc1/ttyUSB0".
QString defaultPrefix(const QString &hostName, const QString &portName)
{
    return QStringLiteral("quorvel/") + topicLevel(hostName) + u'/' + portTopicLevel(portName);
}

QString readingTopic(const QString &prefix, int address)
{
    return prefix + u'/' + QString::number(address) + QStringLiteral("/reading");
}

QString stateTopic(const QString &prefix, int address)
{
    return prefix + u'/' + QString::number(address) + QStringLiteral("/state");
}

QString statusTopic(const QString &prefix)
{
    return prefix + QStringLiteral("/status");
}

QString healthTopic(const QString &prefix)
{
    return prefix + QStringLiteral("/health");
}

// The port is not an input of its own: it counts only where it is part of the prefix, as in the
// default one. With a prefix set by hand, the key stays the same when the port changes.
QString benchKey(const QString &machineId, const QString &prefix)
{
    return QString::fromLatin1(shortHash(machineId.toUtf8() + '\n' + prefix.toUtf8(), 12));
}

// The hash of the client id keeps two loggers apart that started at the same time.
QString runName(const QString &startTime, const QString &clientId)
{
    return startTime + u'/' + QString::fromLatin1(shortHash(clientId.toUtf8(), 8));
}

QString brokerText(const BrokerUrl &url)
{
    // QUrl returns an IPv6 host without its brackets, so they are put back to set the port apart:
    // "::1" gives "[::1]:1883".
    const QString host = url.host.contains(u':') ? u'[' + url.host + u']' : url.host;
    return host + u':' + QString::number(url.port);
}
