/*
 * Turns a BusHealth snapshot into the compact JSON that reports a logger's state, and looks up
 * single modules in it. healthJson() builds the port and the module list first, then the root
 * object around them, with the broker's state worded by brokerText(). An unknown figure is null in
 * the root, but a module's missing reading or energy leaves its fields out. No state is kept
 * between calls.
 */
#include "logger/core/health.h"

#include "logger/reading/reading.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

// The pointer leads into the modules vector, so it holds only until that vector changes or the
// BusHealth goes; null when no module has the address.
const ModuleHealth *BusHealth::module(int address) const
{
    for (const ModuleHealth &m : modules) {
        if (m.address == address)
            return &m;
    }
    return nullptr;
}

const char *brokerText(BusHealth::Broker broker)
{
    switch (broker) {
    case BusHealth::Broker::Connected:
        return "connected";
    case BusHealth::Broker::Reconnecting:
        return "reconnecting";
    case BusHealth::Broker::Off:
        break;
    }
    return "off";
}

QByteArray healthJson(const BusHealth &health)
{
    QJsonObject port{{"name", health.port}, {"device", health.device}, {"open", health.portOpen}};
    if (!health.portOpen)
        port.insert("reason", health.portReason);

    QJsonArray modules;
    for (const ModuleHealth &m : health.modules) {
        // The counters go through double because QJsonValue has no unsigned 64-bit form; they stay
        // exact up to 2^53.
        QJsonObject o{{"address", m.address},     {"good", double(m.good)},
                      {"bad", double(m.bad)},     {"missed", double(m.missed)},
                      {"answering", m.answering}, {"backed_off", m.backedOff}};
        // Registers hold thousandths, so a raw 12050 is written as 12.05.
        if (m.last) {
            o.insert("voltage_V", (*m.last)[0] / 1000.0);
            o.insert("current_mA", (*m.last)[1] / 1000.0);
            o.insert("power_W", (*m.last)[2] / 1000.0);
            // As every reading writes it: a numeric offset, never "Z".
            o.insert("time", readingTime(m.lastTime));
        }
        if (const auto &e = m.energy) {
            o.insert("energy_Wh", e->run.wattHours());
            o.insert("charge_Ah", e->run.ampereHours());
            o.insert("energy_total_Wh", e->lifetime.wattHours());
            o.insert("charge_total_Ah", e->lifetime.ampereHours());
            o.insert("energy_gaps", double(e->gaps));
            o.insert("totals_since", readingTime(e->since));
            if (!e->restarted.isEmpty())
                o.insert("totals_restarted", e->restarted);
        }
        modules.append(o);
    }

    QJsonObject root{{"v", 1},
                     {"version", health.version},
                     {"port", port},
                     {"interval_ms", health.intervalMs},
                     {"cycles_missed", double(health.cyclesMissed)},
                     {"modules", modules}};
    // Null instead of the internal -1, so that a reader cannot take the marker for a measured
    // length.
    root.insert("cycle_ms", health.cycleMs < 0 ? QJsonValue() : QJsonValue(health.cycleMs));
    root.insert("spool_readings",
                health.spoolDepth < 0 ? QJsonValue() : QJsonValue(double(health.spoolDepth)));
    // Added in interface version 1; nothing above changed its meaning.
    root.insert("run_start",
                health.runStart.isEmpty() ? QJsonValue() : QJsonValue(health.runStart));
    root.insert("broker", QLatin1String(brokerText(health.broker)));
    root.insert("inflight_readings",
                health.inFlight < 0 ? QJsonValue() : QJsonValue(double(health.inFlight)));
    root.insert("save_failures", double(health.saveFailures));
    root.insert("journal_failures", double(health.journalFailures));
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}
