/*
 * Builds the JSON texts and topics the logger puts on the broker: readings, module states and the
 * retained configurations from which Home Assistant sets up its sensors. Readings and states both
 * go through asReadingFields(), so their fields cannot drift apart. The discovery functions share
 * one node name, and their identifiers and templates have to agree with each other and with the
 * payloads. Nothing is sent or kept here: the caller publishes what is returned.
 */
#include "logger/mqtt/mqttpayload.h"

#include "logger/mqtt/mqttconfig.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimeZone>
#include <array>

QString payloadTime(const QDateTime &t)
{
    return readingTime(t);
}

// Returns the fields without the outer braces, which both callers add. A member of the reading
// that is not copied here would go out with its default value.
static QByteArray asReadingFields(const MqttReading &m)
{
    LoggedReading r;
    r.time = m.time;
    r.address = m.address;
    // The casts keep the low 16 bits, so each register has to lie within 0 to 65535: 12345 passes
    // unchanged, 70000 would become 4464.
    r.raw = {uint16_t(m.voltage_mV), uint16_t(m.current_uA), uint16_t(m.power_mW)};
    r.seq = m.seq;
    r.run = m.run;
    r.workbook = m.book;
    r.serial = m.serial;
    r.totals = m.totals;
    return readingFields(r);
}

QByteArray readingPayload(const MqttReading &r)
{
    return '{' + asReadingFields(r) + '}';
}

QByteArray statePayload(bool answering, const MqttReading *latest)
{
    QByteArray out = "{\"v\":" + QByteArray::number(PayloadVersion);
    out += ",\"answering\":";
    out += answering ? "true" : "false";
    out += ",\"reading\":";
    // The null is what the sensor templates of discoveryConfigs() test for before they take a
    // field.
    out += latest ? '{' + asReadingFields(*latest) + '}' : QByteArray("null");
    out += '}';
    return out;
}

namespace
{

// The key is also sent as the device_class, so it has to be one Home Assistant knows. The pattern
// in discoveryObjectAddress() repeats the keys by hand: a new row needs its key there too.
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

// The + matches one object id, such as m7_voltage. The port's configuration lies under
// binary_sensor and is not matched.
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
    // With the bench key "ab", module 7 is quorvel_ab_7. The via_device has to equal the
    // identifier in discoveryLoggerConfig(), or the module loses its link to the logger.
    const QJsonObject device{
        {"identifiers", QJsonArray{node + QStringLiteral("_%1").arg(address)}},
        {"name", QStringLiteral("Quorvel module %1 on %2").arg(address).arg(setup.prefix)},
        {"model", QStringLiteral("DC meter module (V, mA, W)")},
        {"manufacturer", QStringLiteral("Quorvel")},
        {"sw_version", setup.version},
        {"via_device", node},
    };
    // Both have to hold: when the logger dies, its will sets the status to offline, though the
    // module's retained state may still say it answers.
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

RetainedMessage discoveryLoggerConfig(const DiscoverySetup &setup)
{
    const QString node = discoveryNode(setup);
    const QJsonObject config{
        {"name", QStringLiteral("Port")},
        {"unique_id", node + QStringLiteral("_port")},
        {"state_topic", healthTopic(setup.prefix)},
        {"value_template", QStringLiteral("{{ 'ON' if value_json.port.open else 'OFF' }}")},
        {"device_class", QStringLiteral("connectivity")},
        {"availability_topic", statusTopic(setup.prefix)},
        {"device", QJsonObject{{"identifiers", QJsonArray{node}},
                               {"name", QStringLiteral("quorvel-log on %1").arg(setup.prefix)},
                               {"model", QStringLiteral("quorvel-log")},
                               {"manufacturer", QStringLiteral("Quorvel")},
                               {"sw_version", setup.version}}},
        {"origin",
         QJsonObject{{"name", QStringLiteral("quorvel-log")}, {"sw_version", setup.version}}},
    };
    return {setup.discoveryPrefix + QStringLiteral("/binary_sensor/") + node +
                QStringLiteral("/port/config"),
            QJsonDocument(config).toJson(QJsonDocument::Compact)};
}

// Reverses the object ids of discoveryConfigs(): m12_power gives 12, while m0_power and m07_power
// give -1. The publisher finds -1 among no polled modules and so treats such an id as a leftover.
int discoveryObjectAddress(const QString &objectId)
{
    static const QRegularExpression re(
        QStringLiteral("^m([1-9][0-9]{0,2})_(voltage|current|power)$"));
    const auto m = re.match(objectId);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}
