/*
 * Renders a BusHealth snapshot as Prometheus text. metricsText() creates one Writer, adds the
 * families in a fixed order, some of them through pollOutcomes() and loggerFamilies(), and moves
 * the finished text out at the end. The format wants the samples of a family together under its
 * HELP and TYPE lines, so the modules are walked anew for each family. A value that is not known
 * gets no sample, though its family is still announced.
 */
#include "logger/http/core/metrics.h"

#include <QDateTime>
#include <cmath>

namespace
{

// A count of millionths (or thousandths) as a decimal with no rounding.
QByteArray fixed(qint64 value, int decimals)
{
    // With 3 decimals the scale is 1000: 1234 splits into 1 and 234 and gives "1.234".
    qint64 scale = 1;
    for (int i = 0; i < decimals; ++i)
        scale *= 10;
    const qint64 a = value < 0 ? -value : value;
    QByteArray frac = QByteArray::number(a % scale);
    // The remainder loses its leading zeros as a number, so they are put back: 45 with 3 decimals
    // would read "0.45" without them and is "0.045" with them.
    frac.prepend(QByteArray(decimals - frac.size(), '0'));
    // The sign is written apart from the whole part, which is 0 for small values and would lose
    // it: -5 with 3 decimals gives "-0.005".
    return (value < 0 ? "-" : "") + QByteArray::number(a / scale) + '.' + frac;
}

// Collects the text and remembers the current family, whose name each sample repeats. family()
// therefore has to come before its samples, and starting another one ends the first.
class Writer
{
public:
    void family(const char *name, const char *type, const char *help)
    {
        m_out += QByteArray("# HELP ") + name + ' ' + help + '\n';
        m_out += QByteArray("# TYPE ") + name + ' ' + type + '\n';
        m_name = name;
    }
    // labels come without braces, already quoted and joined by commas. Empty labels leave the
    // braces out, as for the values that concern the logger as a whole.
    void sample(const QByteArray &labels, const QByteArray &value)
    {
        m_out += m_name;
        if (!labels.isEmpty())
            m_out += '{' + labels + '}';
        m_out += ' ' + value + '\n';
    }
    // Moves the text out, so this is the last call on a Writer.
    QByteArray take() { return std::move(m_out); }

private:
    QByteArray m_out;
    QByteArray m_name;
};

QByteArray addressLabel(int address)
{
    return "address=\"" + QByteArray::number(address) + '"';
}

// Escapes backslash, quote and line feed, the three characters that would end or break a label
// value: a"b becomes "a\"b". Working on UTF-8 bytes is fine, since no byte of a multi-byte
// character equals one of them.
QByteArray quoted(const QString &value)
{
    QByteArray out;
    for (const char c : value.toUtf8()) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return '"' + out + '"';
}

// Polls by outcome, under the name that says poll and under the older
// one that interface version 1 keeps beside it.
void pollOutcomes(Writer &w, const char *name, const BusHealth &health)
{
    // Both names get the same counters from the same snapshot, so they cannot differ within one
    // answer.
    w.family(name, "counter",
             "Polls of a module by outcome: good (accepted), bad (refused reply), missed (no "
             "whole reply in time).");
    for (const ModuleHealth &m : health.modules) {
        const QByteArray a = addressLabel(m.address);
        w.sample(a + ",result=\"good\"", QByteArray::number(m.good));
        w.sample(a + ",result=\"bad\"", QByteArray::number(m.bad));
        w.sample(a + ",result=\"missed\"", QByteArray::number(m.missed));
    }
}

// The logger as a whole: its build, its run, the broker and the disk.
void loggerFamilies(Writer &w, const BusHealth &health)
{
    w.family("quorvel_build_info", "gauge", "Always 1; the label says the logger's version.");
    w.sample("version=" + quoted(health.version), "1");

    w.family("quorvel_run_start_timestamp_seconds", "gauge",
             "When this run of the logger started, in seconds since the epoch.");
    // A start time that does not parse gives no sample, rather than a false one near the epoch.
    // Milliseconds with 3 decimals are seconds: 1500 would be written "1.500".
    const QDateTime start = QDateTime::fromString(health.runStart, Qt::ISODateWithMs);
    if (start.isValid())
        w.sample({}, fixed(start.toMSecsSinceEpoch(), 3));

    w.family("quorvel_cycle_seconds", "gauge", "How long the last bus cycle took.");
    // Milliseconds become whole microseconds, written with 6 decimals as seconds: 12.5 ms is 12500
    // and gives "0.012500". A negative value stands for no cycle time and is left out.
    if (health.cycleMs >= 0)
        w.sample({}, fixed(std::llround(health.cycleMs * 1000.0), 6));

    w.family("quorvel_module_backed_off", "gauge",
             "1 while the module is polled less often after misses in a row, 0 otherwise.");
    for (const ModuleHealth &m : health.modules)
        w.sample(addressLabel(m.address), m.backedOff ? "1" : "0");

    pollOutcomes(w, "quorvel_polls_total", health);

    w.family("quorvel_mqtt_connected", "gauge",
             "1 while the MQTT broker is connected, 0 while it is being reconnected; absent "
             "without --mqtt.");
    if (health.broker != BusHealth::Broker::Off)
        w.sample({}, health.broker == BusHealth::Broker::Connected ? "1" : "0");

    w.family("quorvel_mqtt_inflight_readings", "gauge",
             "Readings sent to the MQTT broker and not yet acknowledged; absent without --mqtt.");
    // Zero is a real count and is written; a negative one leaves the sample out.
    if (health.inFlight >= 0)
        w.sample({}, QByteArray::number(health.inFlight));

    w.family("quorvel_save_failures_total", "counter", "Workbook saves that failed.");
    w.sample({}, QByteArray::number(health.saveFailures));

    w.family("quorvel_journal_failures_total", "counter",
             "Times a journal could not be written; the recording went on in memory.");
    w.sample({}, QByteArray::number(health.journalFailures));
}

} // namespace

QByteArray metricsText(const BusHealth &health)
{
    Writer w;
    struct Quantity {
        const char *name;
        const char *help;
        int decimals; // of the base unit in the register's thousandths of V, mA, W
    };
    // The order is that of the values in ModuleHealth::last, since the loop below uses one index
    // for both. The register counts current in thousandths of a mA, hence 6 decimals: 1250 gives
    // "0.001250" amperes.
    static const Quantity quantities[] = {
        {"quorvel_voltage_volts", "The module's latest accepted voltage reading.", 3},
        {"quorvel_current_amperes", "The module's latest accepted current reading.", 6},
        {"quorvel_power_watts", "The module's latest accepted power reading.", 3},
    };
    for (int q = 0; q < 3; ++q) {
        w.family(quantities[q].name, "gauge", quantities[q].help);
        for (const ModuleHealth &m : health.modules)
            if (m.last)
                w.sample(addressLabel(m.address),
                         fixed((*m.last)[size_t(q)], quantities[q].decimals));
    }

    pollOutcomes(w, "quorvel_replies_total", health);

    // Counters in base units: a rate of the first is the power, of the
    // second the current, over whatever window a query asks.
    struct Total {
        const char *name;
        const char *help;
        // A pointer to a member lets one loop read either sum, joules or coulombs, out of both the
        // run and the lifetime totals.
        double EnergySums::*field;
        int decimals;
    };
    static const Total totals[] = {
        {"quorvel_energy_joules_total",
         "The module's energy, summed over its readings: scope=\"run\" since this logger "
         "started, scope=\"lifetime\" kept across runs in the output folder.",
         &EnergySums::joules, 3},
        {"quorvel_charge_coulombs_total",
         "The module's charge, summed over its readings: scope=\"run\" since this logger "
         "started, scope=\"lifetime\" kept across runs in the output folder.",
         &EnergySums::coulombs, 6},
    };
    for (const Total &t : totals) {
        w.family(t.name, "counter", t.help);
        for (const ModuleHealth &m : health.modules) {
            if (!m.energy)
                continue;
            const QByteArray a = addressLabel(m.address);
            // These sums are floating point, so they do not go through fixed(). The 'f' format
            // rounds to the given decimals and keeps large totals free of an exponent.
            w.sample(a + ",scope=\"run\"",
                     QByteArray::number(m.energy->run.*t.field, 'f', t.decimals));
            w.sample(a + ",scope=\"lifetime\"",
                     QByteArray::number(m.energy->lifetime.*t.field, 'f', t.decimals));
        }
    }
    w.family("quorvel_energy_gaps_total", "counter",
             "Intervals between a module's good readings that were too long to add to its "
             "energy and charge (silent module, lost port, clock stepped).");
    for (const ModuleHealth &m : health.modules)
        if (m.energy)
            w.sample(addressLabel(m.address), QByteArray::number(m.energy->gaps));

    w.family("quorvel_module_answering", "gauge",
             "1 while the module answers, 0 once it has missed several polls in a row.");
    for (const ModuleHealth &m : health.modules)
        w.sample(addressLabel(m.address), m.answering ? "1" : "0");

    w.family("quorvel_last_reading_timestamp_seconds", "gauge",
             "When the module's latest accepted reading arrived, in seconds since the epoch.");
    // Both tests are needed: without a reading there is nothing to date, and an invalid time has
    // no milliseconds to give.
    for (const ModuleHealth &m : health.modules)
        if (m.last && m.lastTime.isValid())
            w.sample(addressLabel(m.address), fixed(m.lastTime.toMSecsSinceEpoch(), 3));

    w.family("quorvel_cycles_missed_total", "counter",
             "Polling cycles skipped because the one before overran the interval.");
    w.sample({}, QByteArray::number(health.cyclesMissed));

    w.family("quorvel_port_open", "gauge", "1 while the serial port is open, 0 while it is lost.");
    w.sample({}, health.portOpen ? "1" : "0");

    w.family("quorvel_spool_readings", "gauge",
             "Readings of earlier bus cycles in the spool, not yet sent to the MQTT broker; 0 "
             "while it keeps up; absent without --mqtt.");
    // A depth of 0 says that the spool is empty and is written, while a negative one leaves the
    // sample out.
    if (health.spoolDepth >= 0)
        w.sample({}, QByteArray::number(health.spoolDepth));

    loggerFamilies(w, health);
    return w.take();
}
