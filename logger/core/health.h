#pragma once

#include "logger/core/energy.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

// How one bus logger is doing, as the broker's retained health topic, the
// HTTP API and the live page all report it. The bus cycle fills it in; the
// publishers only read a copy, so it is a plain value.

struct ModuleHealth {
    int address = 0;
    quint64 good = 0;   // accepted replies
    quint64 bad = 0;    // replies refused (CRC, length, address, exception)
    quint64 missed = 0; // polls with no whole reply before the timeout
    bool answering = true;
    bool backedOff = false; // polled less often after misses in a row
    // The latest accepted reading, in thousandths of V, mA and W, and when.
    std::optional<std::array<uint16_t, 3>> last;
    QDateTime lastTime;
    // Its energy and charge; none until the logger has its lifetime totals.
    std::optional<ModuleEnergy> energy;
};

struct BusHealth {
    QString version; // the program's version
    QString port;    // as given: COMn or a device path
    QString device;  // what it was resolved to at start
    bool portOpen = false;
    QString portReason; // why the port is not open; empty while it is
    int intervalMs = 0;
    double cycleMs = -1; // the last cycle's length; -1 before the first
    quint64 cyclesMissed = 0;
    qint64 spoolDepth = -1; // readings waiting for the broker; -1 without one
    std::vector<ModuleHealth> modules;

    // What the logger as a whole adds to the bus cycle's part.
    QString runStart; // when this run started, as readings give times
    enum class Broker { Off, Reconnecting, Connected } broker = Broker::Off; // Off: no --mqtt
    qint64 inFlight = -1;        // sent to the broker, not yet acknowledged; -1: none
    quint64 saveFailures = 0;    // workbooks whose save failed
    quint64 journalFailures = 0; // journals that could not be written

    const ModuleHealth *module(int address) const;
};

// "connected", "reconnecting" or "off", as the page and the API say it.
const char *brokerText(BusHealth::Broker broker);

// {"v":1,"port":{...},"interval_ms":...,"modules":[...],...} with field names
// that stay for interface version 1.
QByteArray healthJson(const BusHealth &health);
