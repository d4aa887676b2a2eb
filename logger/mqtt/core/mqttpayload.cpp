/*
 * Builds the JSON the logger publishes: readings, a module's state, and the discovery configs from
 * which Home Assistant creates its entities. The configs are driven by two tables for a module and
 * written out one by one for the logger itself. They hold no values, only templates that pick
 * fields out of the state and health messages, so a field renamed there must be renamed here too.
 * Topics, unique ids and device identifiers all start from discoveryNode(), and the functions at
 * the end recognise the object ids that the builders produce.
 */
#include "logger/mqtt/core/mqttpayload.h"

#include "logger/mqtt/core/mqttconfig.h"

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

QByteArray readingPayload(const LoggedReading &r)
{
    return readingJson(r);
}

// The two arguments are independent: a silent module can still carry its last reading, and one
// without any yields "answering":false,"reading":null. The object is joined by hand so that the
// reading's bytes go in unchanged, without being parsed and written again.
QByteArray statePayload(bool answering, const LoggedReading *latest)
{
    QByteArray out = "{\"v\":" + QByteArray::number(PayloadVersion);
    out += ",\"answering\":";
    out += answering ? "true" : "false";
    out += ",\"reading\":";
    // The reading's own bytes, written once for the spool as well.
    out += latest ? readingJson(*latest) : QByteArray("null");
    out += '}';
    return out;
}

namespace
{

// A sensor of a module's retained state.
struct Quantity {
    // Also one of the alternatives in ModuleObjectPattern: a key added to this table has to be
    // added there.
    const char *key;         // object id and unique id part
    const char *name;        // the entity's name under its device
    const char *unit;        // unit_of_measurement
    // Goes into the template as value_json.reading.<field>, so it must match the name
    // readingJson() writes, unit suffix included.
    const char *field;       // the field of the state's reading
    const char *deviceClass; // nullptr: none fits (Home Assistant has none for charge)
    const char *stateClass;
    int precision;
};
constexpr std::array<Quantity, 5> Quantities = {{
    {"voltage", "Voltage", "V", "voltage_V", "voltage", "measurement", 3},
    {"current", "Current", "mA", "current_mA", "current", "measurement", 3},
    {"power", "Power", "W", "power_W", "power", "measurement", 3},
    // The lifetime totals: they only grow, and a start again from 0 (a
    // damaged totals file) is what Home Assistant takes as a meter reset.
    {"energy", "Energy", "Wh", "energy_total_Wh", "energy", "total_increasing", 3},
    {"charge", "Charge", "Ah", "charge_total_Ah", nullptr, "total_increasing", 4},
}};

// A diagnostic of a module, from its entry in the health's module list.
struct Diagnostic {
    const char *key;
    const char *name;
    const char *field;
    const char *deviceClass;
    const char *stateClass;
};
// The counters have a state class and no device class; last_seen is the reverse, being a point in
// time and not a number to keep statistics on.
constexpr std::array<Diagnostic, 4> ModuleDiagnostics = {{
    {"good", "Good replies", "good", nullptr, "total_increasing"},
    {"bad", "Bad replies", "bad", nullptr, "total_increasing"},
    {"missed", "Missed polls", "missed", nullptr, "total_increasing"},
    {"last_seen", "Last seen", "time", "timestamp", nullptr},
}};

// Matches the object ids that discoveryConfigs() builds, for addresses 1 to 999 without leading
// zeros. The keys repeat those of the two tables above; one left out here would be published but
// not recognised by discoveryObjectAddress().
constexpr char ModuleObjectPattern[] =
    "^m([1-9][0-9]{0,2})_(voltage|current|power|energy|charge|good|bad|missed|last_seen)$";

QJsonObject originOf(const DiscoverySetup &setup)
{
    QJsonObject origin{{"name", QStringLiteral("quorvel-log")}, {"sw_version", setup.version}};
    if (!setup.supportUrl.isEmpty())
        origin.insert("support_url", setup.supportUrl);
    return origin;
}

// With the prefix homeassistant, the bench key ab12 and the object m3_voltage, a sensor's topic is
// homeassistant/sensor/quorvel_ab12/m3_voltage/config. discoveryNodeFilter() relies on this order
// and number of levels.
QString configTopic(const DiscoverySetup &setup, const char *component, const QString &object)
{
    return setup.discoveryPrefix + u'/' + QLatin1String(component) + u'/' + discoveryNode(setup) +
           u'/' + object + QStringLiteral("/config");
}

RetainedMessage message(const QString &topic, const QJsonObject &config)
{
    return {topic, QJsonDocument(config).toJson(QJsonDocument::Compact)};
}

} // namespace

// The root of the identities Home Assistant remembers. If the bench key changes, the same modules
// turn up there as new devices and entities, and the configs under the old node stay retained at
// the broker until they are cleared.
QString discoveryNode(const DiscoverySetup &setup)
{
    return QStringLiteral("quorvel_") + setup.benchKey;
}

// Takes the key by itself and not a setup, so a caller can also ask for the configs of a key other
// than the current one. Each '+' stands for exactly one level: the component, then the object id.
QString discoveryNodeFilter(const QString &discoveryPrefix, const QString &benchKey)
{
    return discoveryPrefix + QStringLiteral("/+/quorvel_") + benchKey + QStringLiteral("/+/config");
}

QString discoveryStatusTopic(const DiscoverySetup &setup)
{
    return setup.discoveryPrefix + QStringLiteral("/status");
}

// Gives nine messages for one module: five quantities read from its state topic and four
// diagnostics read from the logger's health topic. They share one device block, which is how Home
// Assistant groups them under one device.
QList<RetainedMessage> discoveryConfigs(const DiscoverySetup &setup, int address)
{
    const QString node = discoveryNode(setup);
    // via_device below has to equal the identifier in discoveryLoggerConfigs(), or the module
    // would not be shown as connected through the logger.
    const QString state = stateTopic(setup.prefix, address);
    // What the module is; the logger's version belongs to the logger's device.
    QJsonObject device{
        {"identifiers", QJsonArray{node + QStringLiteral("_%1").arg(address)}},
        {"name", QStringLiteral("DC meter %1 on %2").arg(address).arg(setup.prefix)},
        {"model", QStringLiteral("DC meter module (V, mA, W)")},
        {"manufacturer", QStringLiteral("Modbus RTU DC meter")},
        {"via_device", node},
    };
    if (!setup.pageUrl.isEmpty())
        device.insert("configuration_url", setup.pageUrl);
    // With availability_mode "all" both entries must say online: the logger's status as it stands,
    // and the module's answering flag. The template turns the flag into 'online' and 'offline'
    // because those are the words Home Assistant expects by default.
    const QJsonArray availability{
        QJsonObject{{"topic", statusTopic(setup.prefix)}},
        QJsonObject{{"topic", state},
                    {"value_template",
                     QStringLiteral("{{ 'online' if value_json.answering else 'offline' }}")}},
    };
    const QJsonObject origin = originOf(setup);
    QList<RetainedMessage> out;
    for (const Quantity &q : Quantities) {
        const QString object = QStringLiteral("m%1_%2").arg(address).arg(QLatin1String(q.key));
        // Before the first reading the state holds none, and a reading of
        // a logger without totals has no total: "None" is what Home
        // Assistant takes as an unknown value.
        const QString value = QStringLiteral("{{ value_json.reading.%1 if value_json.reading and "
                                             "value_json.reading.%1 is defined else None }}")
                                  .arg(QLatin1String(q.field));
        // For the node quorvel_ab12, address 3 and voltage the unique id is
        // quorvel_ab12_3_voltage, without the 'm' of the object id. The arg() calls apply to the
        // literal alone, so nothing in the node can be taken for a place marker.
        QJsonObject config{
            {"name", QLatin1String(q.name)},
            {"unique_id", node + QStringLiteral("_%1_%2").arg(address).arg(QLatin1String(q.key))},
            {"state_topic", state},
            {"value_template", value},
            {"unit_of_measurement", QLatin1String(q.unit)},
            {"state_class", QLatin1String(q.stateClass)},
            {"suggested_display_precision", q.precision},
            {"availability", availability},
            {"availability_mode", QStringLiteral("all")},
            {"device", device},
            {"origin", origin},
        };
        // The key is left out and not sent empty when there is no class, as for charge.
        if (q.deviceClass)
            config.insert("device_class", QLatin1String(q.deviceClass));
        out.append(message(configTopic(setup, "sensor", object), config));
    }
    // Known while the module is silent too: only the logger's status counts.
    const QJsonArray loggerOnline{QJsonObject{{"topic", statusTopic(setup.prefix)}}};
    for (const Diagnostic &d : ModuleDiagnostics) {
        const QString object = QStringLiteral("m%1_%2").arg(address).arg(QLatin1String(d.key));
        // The health message lists the modules in an array, so the template looks for the entry by
        // address, not by position. The loop's else branch runs when no entry matches, and gives
        // None for a module the list does not hold.
        const QString value =
            QStringLiteral("{% for m in value_json.modules if m.address == %1 %}"
                           "{{ m.%2 if m.%2 is defined else None }}{% else %}None{% endfor %}")
                .arg(address)
                .arg(QLatin1String(d.field));
        QJsonObject config{
            {"name", QLatin1String(d.name)},
            {"unique_id", node + QStringLiteral("_%1_%2").arg(address).arg(QLatin1String(d.key))},
            {"state_topic", healthTopic(setup.prefix)},
            {"value_template", value},
            {"entity_category", QStringLiteral("diagnostic")},
            {"enabled_by_default", false},
            {"availability", loggerOnline},
            {"device", device},
            {"origin", origin},
        };
        if (d.deviceClass)
            config.insert("device_class", QLatin1String(d.deviceClass));
        if (d.stateClass)
            config.insert("state_class", QLatin1String(d.stateClass));
        out.append(message(configTopic(setup, "sensor", object), config));
    }
    return out;
}

// These entities belong to the logger and not to a module. Their object ids are fixed, and
// discoveryLoggerObject() must know the same three.
QList<RetainedMessage> discoveryLoggerConfigs(const DiscoverySetup &setup)
{
    const QString node = discoveryNode(setup);
    QJsonObject device{{"identifiers", QJsonArray{node}},
                       {"name", QStringLiteral("quorvel-log on %1").arg(setup.prefix)},
                       {"model", QStringLiteral("quorvel-log")},
                       {"manufacturer", QStringLiteral("Quorvel")},
                       {"sw_version", setup.version}};
    if (!setup.pageUrl.isEmpty())
        device.insert("configuration_url", setup.pageUrl);
    const QJsonObject origin = originOf(setup);
    const QString health = healthTopic(setup.prefix);
    const QString status = statusTopic(setup.prefix);
    QList<RetainedMessage> out;
    // ON and OFF are the payloads a binary sensor expects by default, so the template has to turn
    // the boolean into exactly these words.
    out.append(message(
        configTopic(setup, "binary_sensor", QStringLiteral("port")),
        QJsonObject{
            {"name", QStringLiteral("Port")},
            {"unique_id", node + QStringLiteral("_port")},
            {"state_topic", health},
            {"value_template", QStringLiteral("{{ 'ON' if value_json.port.open else 'OFF' }}")},
            {"device_class", QStringLiteral("connectivity")},
            {"entity_category", QStringLiteral("diagnostic")},
            {"availability_topic", status},
            {"device", device},
            {"origin", origin},
        }));
    // The test is against none and not for truth, so a cycle of 0 ms is still shown as 0.
    out.append(
        message(configTopic(setup, "sensor", QStringLiteral("cycle")),
                QJsonObject{
                    {"name", QStringLiteral("Last cycle")},
                    {"unique_id", node + QStringLiteral("_cycle")},
                    {"state_topic", health},
                    {"value_template",
                     QStringLiteral(
                         "{{ value_json.cycle_ms if value_json.cycle_ms is not none else None }}")},
                    {"unit_of_measurement", QStringLiteral("ms")},
                    {"device_class", QStringLiteral("duration")},
                    {"state_class", QStringLiteral("measurement")},
                    {"suggested_display_precision", 1},
                    {"entity_category", QStringLiteral("diagnostic")},
                    {"enabled_by_default", false},
                    {"availability_topic", status},
                    {"device", device},
                    {"origin", origin},
                }));
    out.append(message(configTopic(setup, "sensor", QStringLiteral("spool")),
                       QJsonObject{
                           {"name", QStringLiteral("Spool")},
                           {"unique_id", node + QStringLiteral("_spool")},
                           {"state_topic", health},
                           {"value_template",
                            QStringLiteral("{{ value_json.spool_readings if "
                                           "value_json.spool_readings is not none else None }}")},
                           {"unit_of_measurement", QStringLiteral("readings")},
                           {"state_class", QStringLiteral("measurement")},
                           {"entity_category", QStringLiteral("diagnostic")},
                           {"enabled_by_default", false},
                           {"availability_topic", status},
                           {"device", device},
                           {"origin", origin},
                       }));
    return out;
}

bool discoveryLoggerObject(const QString &objectId)
{
    return objectId == QLatin1String("port") || objectId == QLatin1String("cycle") ||
           objectId == QLatin1String("spool");
}

// Gives 12 for m12_voltage, and -1 for m0_good, m1000_good or the logger's own port. No real
// address is negative, so -1 cannot be mistaken for one. The pattern allows three digits at most,
// so toInt() cannot overflow.
int discoveryObjectAddress(const QString &objectId)
{
    static const QRegularExpression re(QString::fromLatin1(ModuleObjectPattern));
    const auto m = re.match(objectId);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}
