#include "logger/mqtt/mqttpayload.h"

#include "logger/mqtt/mqttconfig.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimeZone>
#include <array>

QByteArray thousandthsJson(int value)
{
    const qint64 v = value;
    const qint64 a = v < 0 ? -v : v;
    QByteArray out = v < 0 ? QByteArray("-") : QByteArray();
    out += QByteArray::number(a / 1000);
    out += '.';
    const QByteArray frac = QByteArray::number(a % 1000);
    out += QByteArray(3 - frac.size(), '0') + frac;
    return out;
}

QString payloadTime(const QDateTime &t)
{
    // Qt writes an offset of zero as "Z"; consumers get +hh:mm always.
    // The local time is looked up once; the rest is arithmetic on UTC, which
    // asks the system's time zone nothing.
    const int offset = t.offsetFromUtc();
    const int a = offset < 0 ? -offset : offset;
    const QDateTime shifted =
        QDateTime::fromMSecsSinceEpoch(t.toMSecsSinceEpoch() + qint64(offset) * 1000, Qt::UTC);
    return shifted.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
           (offset < 0 ? u'-' : u'+') +
           QStringLiteral("%1:%2")
               .arg(a / 3600, 2, 10, QChar(u'0'))
               .arg((a % 3600) / 60, 2, 10, QChar(u'0'));
}

static QByteArray jsonString(const QString &s)
{
    // QJsonDocument quotes and escapes one value exactly as JSON wants.
    QByteArray doc =
        QJsonDocument(QJsonObject{{QStringLiteral("s"), s}}).toJson(QJsonDocument::Compact);
    return doc.mid(5, doc.size() - 6); // {"s":"..."} -> "..."
}

static QByteArray readingFields(const MqttReading &r)
{
    QByteArray out;
    out.reserve(256);
    out += "\"v\":" + QByteArray::number(PayloadVersion);
    out += ",\"time\":" + jsonString(payloadTime(r.time));
    out += ",\"address\":" + QByteArray::number(r.address);
    out += ",\"voltage_V\":" + thousandthsJson(r.voltage_mV);
    out += ",\"current_mA\":" + thousandthsJson(r.current_uA);
    out += ",\"power_W\":" + thousandthsJson(r.power_mW);
    out += ",\"seq\":" + QByteArray::number(r.seq);
    if (!r.run.isEmpty())
        out += ",\"run\":" + jsonString(r.run);
    if (!r.book.isEmpty()) {
        out += ",\"book\":" + jsonString(r.book);
        out += ",\"serial\":" + QByteArray::number(r.serial);
    }
    return out;
}

QByteArray readingPayload(const MqttReading &r)
{
    return '{' + readingFields(r) + '}';
}

QByteArray statePayload(bool answering, const MqttReading *latest)
{
    QByteArray out = "{\"v\":" + QByteArray::number(PayloadVersion);
    out += ",\"answering\":";
    out += answering ? "true" : "false";
    out += ",\"reading\":";
    out += latest ? '{' + readingFields(*latest) + '}' : QByteArray("null");
    out += '}';
    return out;
}

namespace
{

struct Quantity {
    const char *key;   // object id and unique id part
    const char *name;  // the entity's name under its device
    const char *unit;  // unit_of_measurement
    const char *field; // the field of the state's reading
};
constexpr std::array<Quantity, 3> Quantities = {{
    {"voltage", "Voltage", "V", "voltage_V"},
    {"current", "Current", "mA", "current_mA"},
    {"power", "Power", "W", "power_W"},
}};

} // namespace

QString discoveryNode(const DiscoverySetup &setup)
{
    return QStringLiteral("quorvel_") + setup.benchKey;
}

QString discoveryConfigFilter(const DiscoverySetup &setup)
{
    return setup.discoveryPrefix + QStringLiteral("/sensor/") + discoveryNode(setup) +
           QStringLiteral("/+/config");
}

QString discoveryStatusTopic(const DiscoverySetup &setup)
{
    return setup.discoveryPrefix + QStringLiteral("/status");
}

QList<RetainedMessage> discoveryConfigs(const DiscoverySetup &setup, int address)
{
    const QString node = discoveryNode(setup);
    const QString state = stateTopic(setup.prefix, address);
    const QJsonObject device{
        {"identifiers", QJsonArray{node + QStringLiteral("_%1").arg(address)}},
        {"name", QStringLiteral("Quorvel module %1 on %2").arg(address).arg(setup.prefix)},
        {"model", QStringLiteral("DC meter module (V, mA, W)")},
        {"manufacturer", QStringLiteral("Quorvel")},
        {"sw_version", setup.version},
        {"via_device", node},
    };
    const QJsonArray availability{
        QJsonObject{{"topic", statusTopic(setup.prefix)}},
        QJsonObject{{"topic", state},
                    {"value_template",
                     QStringLiteral("{{ 'online' if value_json.answering else 'offline' }}")}},
    };
    const QJsonObject origin{{"name", QStringLiteral("quorvel-log")},
                             {"sw_version", setup.version}};
    QList<RetainedMessage> out;
    for (const Quantity &q : Quantities) {
        const QString object = QStringLiteral("m%1_%2").arg(address).arg(QLatin1String(q.key));
        // Before the first reading the state holds none: "None" is what
        // Home Assistant takes as an unknown value.
        const QString value =
            QStringLiteral("{{ value_json.reading.%1 if value_json.reading else None }}")
                .arg(QLatin1String(q.field));
        const QJsonObject config{
            {"name", QLatin1String(q.name)},
            {"unique_id", node + QStringLiteral("_%1_%2").arg(address).arg(QLatin1String(q.key))},
            {"state_topic", state},
            {"value_template", value},
            {"unit_of_measurement", QLatin1String(q.unit)},
            {"device_class", QLatin1String(q.key)},
            {"state_class", QStringLiteral("measurement")},
            {"suggested_display_precision", 3},
            {"availability", availability},
            {"availability_mode", QStringLiteral("all")},
            {"device", device},
            {"origin", origin},
        };
        out.append({setup.discoveryPrefix + QStringLiteral("/sensor/") + node + u'/' + object +
                        QStringLiteral("/config"),
                    QJsonDocument(config).toJson(QJsonDocument::Compact)});
    }
    return out;
}

int discoveryObjectAddress(const QString &objectId)
{
    static const QRegularExpression re(
        QStringLiteral("^m([1-9][0-9]{0,2})_(voltage|current|power)$"));
    const auto m = re.match(objectId);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}
