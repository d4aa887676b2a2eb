#pragma once

#include "logger/core/energy.h"
#include "logger/core/logoptions.h"
#include "logger/reading/reading.h"

#include <QDateTime>
#include <QString>
#include <array>
#include <cstdint>
#include <vector>

// What quorvel-log writes for people and for other programs.

// "2024-03-05T14:07:09.250+01:00": local time with its offset from UTC.
QString isoTimeWithOffset(const QDateTime &t);

// One line per event worth a log line, with the time in front.
QString eventLine(const QDateTime &t, const QString &text);

// The first line of --print csv.
QString csvHeader();
// One reading as --print gives it: the one reading of every interface.
QString csvLine(const LoggedReading &r);
// readingJson(): the fields the broker and the HTTP event stream carry.
QString jsonLine(const LoggedReading &r);

// "; this run 1.234567 Wh, 0.010288 Ah (2 gaps not counted); lifetime
// 15.000000 Wh, 0.125000 Ah since 2027-01-04T06:00:00.000+01:00", for the
// summary at exit.
QString energySummary(const ModuleEnergy &e);

// A module's line of the live table.
struct ModuleStatus {
    int address = 0;
    std::array<QString, 3> texts; // as the window shows them; empty before the first reading
    qint64 ageMs = -1;            // since the last good reading; -1: none yet
    // As the API counts them: replies accepted, replies refused (CRC, length,
    // address, exception), polls with no whole reply in time.
    quint64 good = 0;
    quint64 bad = 0;
    quint64 missed = 0;
    int rows = 0; // readings in the open workbook
    bool answering = false;
    bool backedOff = false; // polled less often until it answers
};

struct BusStatus {
    QString port;
    bool portOpen = false;
    double lastCycleMs = -1;
    int intervalMs = 0;
    quint64 missed = 0;
    QString folder;
    std::vector<QString> recentEvents;
};

// The table as plain lines, each at most `width` characters. Its columns
// fit 80; a status that would not fit beside its row gets a line of its own.
QString renderTable(const std::vector<ModuleStatus> &modules, const BusStatus &bus, int width);
