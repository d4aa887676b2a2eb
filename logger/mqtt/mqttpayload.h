#pragma once

#include "logger/reading.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

// The messages on the broker. Their layout is an interface that dashboards
// and consumers read: a change to it raises PayloadVersion.
inline constexpr int PayloadVersion = ReadingVersion;

struct MqttReading {
    QDateTime time; // local, with its offset
    int address = 0;
    // The registers as the module sends them: thousandths of V, mA and W.
    int voltage_mV = 0;
    int current_uA = 0;
    int power_mW = 0;
    qint64 seq = 0; // per module, from 1, never repeats within a run
    QString run;    // the run's start, so seq restarts can be told apart
    QString book;   // workbook file name holding this reading
    int serial = 0; // its serial number (column 1) in that workbook
};

// Time as ISO 8601 with milliseconds and a numeric offset: 2026-12-24T09:30:08.512+01:00.
QString payloadTime(const QDateTime &t);

// The one reading serializer's object (logger/reading.h):
// {"v":1,"time":...,"address":1,"voltage_V":12.345,...,"seq":...,"workbook":...}
QByteArray readingPayload(const MqttReading &r);

// The retained state of one module: whether it answers, and its latest reading
// (null before the first).
QByteArray statePayload(bool answering, const MqttReading *latest);

inline constexpr char StatusOnline[] = "online";
inline constexpr char StatusOffline[] = "offline";
