#pragma once

#include "logger/reading/reading.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

// The messages on the broker. Their layout is an interface that dashboards
// and consumers read: a change to it raises PayloadVersion.
inline constexpr int PayloadVersion = ReadingVersion;

// Time as ISO 8601 with milliseconds and a numeric offset: 2026-12-24T09:30:08.512+01:00.
QString payloadTime(const QDateTime &t);

// The one reading serializer's object (logger/reading/reading.h):
// {"v":1,"time":...,"address":1,"voltage_V":12.345,...,"seq":...,"workbook":...}
QByteArray readingPayload(const LoggedReading &r);

// The retained state of one module: whether it answers, and its latest reading
// (null before the first).
QByteArray statePayload(bool answering, const LoggedReading *latest);

inline constexpr char StatusOnline[] = "online";
inline constexpr char StatusOffline[] = "offline";

// Home Assistant MQTT discovery. Per module: voltage, current and power
// (measurements), the lifetime energy in Wh and charge in Ah (totals that only
// grow, for the Energy dashboard), each from the module's retained state and
// available while the logger is online and the module answers; and its
// good, bad and missed polls and when it was last seen, diagnostics from the
// health topic, disabled until a user wants them. One device per module,
// reached through the logger's own device, whose port connectivity, last
// cycle and spool are diagnostics too.
struct DiscoverySetup {
    QString discoveryPrefix; // homeassistant
    QString prefix;          // the logger's topic prefix
    QString benchKey;        // from the machine and the adapter: stable, unique per bench
    QString version;         // the program's version
    QString pageUrl;         // the logger's page with --http; empty without
    QString supportUrl;      // where to ask about the program; empty: none known
};

struct RetainedMessage {
    QString topic;
    QByteArray payload;
};

// The node every config of one bench sits under: quorvel_<bench key>.
QString discoveryNode(const DiscoverySetup &setup);
// The sensor configs of one module.
QList<RetainedMessage> discoveryConfigs(const DiscoverySetup &setup, int address);
// The logger itself, the device every module is reached through: whether
// its port is open, its last cycle and its spool, from the health. Sent, and
// acknowledged, before any module's.
QList<RetainedMessage> discoveryLoggerConfigs(const DiscoverySetup &setup);
// The logger's own object ids (port, cycle, spool).
bool discoveryLoggerObject(const QString &objectId);
// Where a bench's configs of any component sit: <prefix>/+/<node>/+/config,
// for the node of benchKey.
QString discoveryNodeFilter(const QString &discoveryPrefix, const QString &benchKey);
// The module a config's object id belongs to (m7_voltage, m7_energy -> 7),
// or -1 for an object id these configs never use.
int discoveryObjectAddress(const QString &objectId);
// Home Assistant says "online" here when it starts: configs are sent again.
QString discoveryStatusTopic(const DiscoverySetup &setup);
