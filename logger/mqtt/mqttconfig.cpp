/*
 * Turns the logger's MQTT options into a checked MqttConfig and builds topic names and log text
 * from it. Options go in one at a time through applyMqttOption(); finishMqttConfig() must come
 * after the last of them, because it reads the password, tests how the options fit together and
 * fills in what was left empty. Throughout the config an empty string means not given, which is
 * why an empty option value is refused. Failures come back as false or an empty optional, with the
 * reason in error if the caller passed a pointer.
 */
#include "logger/mqtt/mqttconfig.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <algorithm>

std::optional<BrokerUrl> parseBrokerUrl(const QString &text, QString *error)
{
    auto fail = [&](const QString &why) -> std::optional<BrokerUrl> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return fail(
            QStringLiteral("'%1' is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]").arg(text));
    BrokerUrl out;
    if (url.scheme() == QLatin1String("mqtt"))
        out.tls = false;
    else if (url.scheme() == QLatin1String("mqtts"))
        out.tls = true;
    else
        return fail(QStringLiteral("'%1': the scheme must be mqtt:// or mqtts://").arg(text));
    // The message shows the URL with its user info removed, so that this refusal does not itself
    // repeat the password.
    if (!url.userInfo().isEmpty())
        return fail(QStringLiteral("'%1': no user or password in the URL; use --mqtt-user and "
                                   "--mqtt-password-file or %2")
                        .arg(url.toString(QUrl::RemoveUserInfo), QLatin1String(PasswordEnvVar)));
    if (!(url.path().isEmpty() || url.path() == QLatin1String("/")) || url.hasQuery() ||
        url.hasFragment())
        return fail(QStringLiteral("'%1': only a host and a port may follow the scheme").arg(text));
    // QUrl gives an IPv6 host without its brackets; brokerText() puts them back for display.
    out.host = url.host();
    out.port = url.port(out.tls ? 8883 : 1883);
    // The default above stands in only for an absent port, so an explicit :0 still reaches this
    // test.
    if (out.port < 1 || out.port > 65535)
        return fail(QStringLiteral("'%1': the port must be 1 to 65535").arg(text));
    return out;
}

// Takes whole numbers only: 512M becomes 512 * 2^20 = 536870912, while 1.5G, 0, a negative number
// or a bare K gives nothing.
std::optional<qint64> parseByteSize(const QString &text)
{
    QString t = text.trimmed();
    qint64 unit = 1;
    if (!t.isEmpty()) {
        const QChar last = t.back().toUpper();
        const int shift = last == u'K' ? 10 : last == u'M' ? 20 : last == u'G' ? 30 : 0;
        if (shift) {
            unit = qint64(1) << shift;
            t.chop(1);
        }
    }
    bool ok = false;
    const qint64 n = t.toLongLong(&ok);
    // The limit of 2^50 bytes is divided by the unit before the comparison, so the product below
    // cannot overflow. With G the largest n is 2^50 / 2^30 = 1048576.
    if (!ok || n <= 0 || n > (qint64(1) << 50) / unit)
        return std::nullopt;
    return n * unit;
}

// A new option needs an entry here and a branch in applyMqttOption(). Without the entry
// isMqttOption() does not recognise it; without the branch it is refused as unknown.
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
    };
    return help;
}

QString mqttHelpText()
{
    QString out =
        QStringLiteral("\nPublishing every reading to an MQTT broker (QoS 1, kept in a spool on\n"
                       "disk until the broker has it):\n");
    constexpr int Indent = 22;
    constexpr int Width = 78;
    for (const auto &h : mqttOptionHelp()) {
        QString line = QStringLiteral("  %1 %2").arg(QLatin1String(h.name), QLatin1String(h.value));
        // A name that leaves no blank before the text column gets a line of its own. "
        // --mqtt-prefix TOPIC" has 21 characters and keeps its text beside it; "
        // --mqtt-password-file FILE" has 27, so its text starts on the next line.
        if (line.size() >= Indent) {
            out += line + u'\n';
            line.clear();
        }
        line = line.leftJustified(Indent);
        for (const QString &word : QString::fromLatin1(h.text).split(u' ')) {
            // The first test keeps a word that alone is wider than the column from producing an
            // empty line: a line without text yet takes its word whatever the length.
            if (line.size() > Indent && line.size() + 1 + word.size() > Width) {
                out += line + u'\n';
                line = QString(Indent, u' ');
            }
            if (line.size() > Indent)
                line += u' ';
            line += word;
        }
        out += line + u'\n';
    }
    out += QStringLiteral("The password is never taken on the command line. Topics and payload:\n"
                          "see the README.\n");
    return out;
}

bool isMqttOption(const QString &name)
{
    for (const auto &h : mqttOptionHelp())
        if (name == QLatin1String(h.name))
            return true;
    // Not in the help table, but claimed here so that applyMqttOption() can answer it with a
    // pointer to the password file instead of it passing as a foreign option.
    return name == QLatin1String("--mqtt-password");
}

// Each branch checks its value before storing it, so a refused option leaves the config as it was.
bool applyMqttOption(MqttConfig &config, const QString &name, const QString &value, QString *error)
{
    auto fail = [&](const QString &why) {
        if (error)
            *error = name + QStringLiteral(": ") + why;
        return false;
    };
    if (name == QLatin1String("--mqtt-password"))
        return fail(QStringLiteral("a password is never given as an option; use "
                                   "--mqtt-password-file FILE or %1")
                        .arg(QLatin1String(PasswordEnvVar)));
    if (value.isEmpty())
        return fail(QStringLiteral("needs a value"));
    if (name == QLatin1String("--mqtt")) {
        QString why;
        const auto url = parseBrokerUrl(value, &why);
        if (!url)
            return fail(why);
        config.broker = *url;
    } else if (name == QLatin1String("--mqtt-prefix")) {
        QString p = value;
        // The topic functions add their own slash, so trailing ones would create an empty level:
        // "plant/a//" is stored as "plant/a", and "/" alone ends up empty and is refused below.
        while (p.endsWith(u'/'))
            p.chop(1);
        const bool control =
            std::any_of(p.begin(), p.end(), [](QChar c) { return c.unicode() < 0x20; });
        if (p.isEmpty() || p.contains(u'+') || p.contains(u'#') || control ||
            p.contains(QLatin1String("//")))
            return fail(QStringLiteral("'%1' is not a topic prefix: no '+', '#', control "
                                       "character or empty level")
                            .arg(value));
        config.prefix = p;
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
        // The floor is 2^16 = 65536 bytes: 64K just passes, 63K (64512) does not.
        if (!n || *n < (qint64(1) << 16))
            return fail(QStringLiteral("'%1' is not a size of at least 64K, such as 512M or 1G")
                            .arg(value));
        config.spoolCap = *n;
    } else {
        return fail(QStringLiteral("unknown option"));
    }
    return true;
}

static bool readableFile(const QString &path, const char *option, QString *error)
{
    const QFileInfo info(path);
    if (info.isFile() && info.isReadable())
        return true;
    if (error)
        *error = QStringLiteral("%1: cannot read '%2'").arg(QLatin1String(option), path);
    return false;
}

// Checks run from the broker to the files, and the first problem found ends them with its message.
// The config may by then be partly filled in, so it is fit for use only after a true result.
bool finishMqttConfig(MqttConfig &config, const QString &hostName, const QString &portName,
                      const QProcessEnvironment &env, QString *error)
{
    if (!config.enabled()) {
        // Without a broker these settings would have no effect, so giving one is treated as a
        // forgotten --mqtt. The prefix and the spool settings are not tested here.
        for (const QString *s : {&config.user, &config.passwordFile, &config.caFile,
                                 &config.certFile, &config.keyFile}) {
            if (!s->isEmpty()) {
                if (error)
                    *error = QStringLiteral("--mqtt: the broker options need --mqtt URL");
                return false;
            }
        }
        return true;
    }
    if (!config.passwordFile.isEmpty()) {
        QFile f(config.passwordFile);
        if (!f.open(QIODevice::ReadOnly)) {
            if (error)
                *error = QStringLiteral("--mqtt-password-file: cannot read '%1'")
                             .arg(config.passwordFile);
            return false;
        }
        // Only line ends are cut, both "\n" and "\r\n"; blanks at the end of the line stay part of
        // the password. An empty first line gives an empty password and does not fall back to the
        // environment variable.
        QByteArray line = f.readLine(4096);
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        config.password = line;
    } else if (env.contains(QLatin1String(PasswordEnvVar))) {
        config.password = env.value(QLatin1String(PasswordEnvVar)).toUtf8();
    }
    // MQTT 3.1.1 does not allow a password without a user name. The reverse, a user name alone, is
    // accepted.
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
    // True when exactly one of the two is given; the message then starts with the option that is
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
    if (config.prefix.isEmpty())
        config.prefix = defaultPrefix(hostName, portName);
    // Host and port name both go in, so loggers on different ports of one host get different ids:
    // host "lab" and /dev/ttyUSB0 give quorvel-log-lab-ttyUSB0. The cut to 128 characters bounds a
    // long host name.
    if (config.clientId.isEmpty())
        config.clientId = (QStringLiteral("quorvel-log-") + topicLevel(hostName) + u'-' +
                           portTopicLevel(portName))
                              .left(128);
    return true;
}

QString topicLevel(const QString &name)
{
    QString out;
    out.reserve(name.size());
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                        (u >= '0' && u <= '9') || u == '.' || u == '_' || u == '-';
        // Replacement is per UTF-16 unit and cannot be undone: "a b" and "a/b" both become "a_b",
        // so two such names would share a topic.
        out += ok ? c : QChar(u'_');
    }
    // An empty name still has to yield a level, otherwise the topic would contain "//".
    return out.isEmpty() ? QStringLiteral("_") : out;
}

QString portTopicLevel(const QString &portName)
{
    QString p = portName;
    if (p.startsWith(QLatin1String("/dev/")))
        p = p.mid(5);
    // Slashes left at the front would turn into leading underscores in topicLevel(). A name
    // without /dev/, such as COM3, passes through unchanged.
    while (p.startsWith(u'/'))
        p = p.mid(1);
    return topicLevel(p);
}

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

// MqttConnection also registers this topic for its will, so a change here moves the broker's own
// "offline" message too.
QString statusTopic(const QString &prefix)
{
    return prefix + QStringLiteral("/status");
}

QString brokerText(const BrokerUrl &url)
{
    // A colon in the host can only come from an IPv6 address here, and without brackets it would
    // run into the port: ::1 with 1883 is written [::1]:1883.
    const QString host = url.host.contains(u':') ? u'[' + url.host + u']' : url.host;
    return host + u':' + QString::number(url.port);
}
