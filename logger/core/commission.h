#pragma once

#include "logger/core/buscycle.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

// Commissioning a bus: finding the modules that answer, and moving one to a
// new address. Plain rules over one exchange at a time; the line itself is
// the caller's, handed in as a function.

// Asks `request` on the line set to `baud` and returns what came back in the
// reply time, the adapter's echo already taken out.
using Exchange = std::function<QByteArray(const QByteArray &request, int baud)>;

// What one address gave to its poll.
struct ProbeOutcome {
    enum class Kind {
        Silent,  // nothing came
        Answer,  // a reply that passes the one reply check
        Refused, // a whole frame from it, but an exception or not the read asked
        Garbled, // bytes, but no whole frame from it: a bad CRC or a wrong length
    };
    Kind kind = Kind::Silent;
    LoggedReading reading; // with Answer
};
ProbeOutcome judgeProbe(const QByteArray &heard, uint8_t address);

// A garbled reply is asked again: two modules at one address garble every
// reply, noise only now and then.
inline constexpr int ProbeTries = 3;
// Asks the poll of `address` up to ProbeTries times while its replies are
// garbled; Garbled only when every try was.
ProbeOutcome probeAddress(const Exchange &exchange, int address, int baud);

struct ScanPlan {
    QList<int> bauds;
    QList<int> addresses;
    int timeoutMs = 200;
    int frameGapMs = 0;
    bool allBauds = false; // else the scan ends with the first rate where modules answer
    int stopAtModules = 0; // > 0: ends as soon as this many modules (or collisions) are found
};

// The longest the scan takes: every address at every rate waiting out the
// timeout, once each.
qint64 scanLongestMs(const ScanPlan &plan);
// "2 min 29 s", "12 s", "0.4 s".
QString durationWords(qint64 ms);

struct FoundModule {
    int address = 0;
    int baud = 0;
    LoggedReading reading;
};

struct ScanReport {
    std::vector<FoundModule> found;
    std::vector<FoundModule> collisions; // two or more modules at one address (no reading)
    std::vector<FoundModule> refusing;   // answers, but not to the read (no reading)
    QList<int> noisyBauds; // garbled at so many addresses that the line, not modules, is at fault
    QList<int> baudsScanned;
    bool stoppedEarly = false; // rates or addresses were left out by the plan's rules
};

// Garbled at more addresses than this at one rate: the line or the rate is
// at fault, not modules sharing addresses.
inline constexpr int MostCollisions = 4;

// `progress(done, planned, baud, address, sofar)` after each address.
using ScanProgress =
    std::function<void(int done, int planned, int baud, int address, const ScanReport &sofar)>;
ScanReport scanBus(const ScanPlan &plan, const Exchange &exchange, const ScanProgress &progress);

// "address 5 at 9600 baud: 12.345V 0.123mA 1.234W"
QString foundText(const FoundModule &m);
// {"address":5,"baud":9600,"voltage_V":12.345,"current_mA":0.123,"power_W":1.234}
QByteArray foundJson(const FoundModule &m);
// The lines after the scan: collisions, refusals, noise, and what was found.
QStringList scanSummary(const ScanPlan &plan, const ScanReport &report);

struct AssignPlan {
    int from = 0; // 0: the one module a scan finds (broadcast)
    int to = 0;
    int baud = 9600;
    bool broadcast = false;
    ScanPlan scan; // for a broadcast: the whole line at the rate
};

struct AssignResult {
    bool done = false;
    QStringList lines; // what was found and done, step by step; the last says how it ended
};

// Moves the module at `from` to `to`: refused when nothing answers at
// `from`, when two modules answer there, or when something answers at `to`;
// then the write to `from` (or the broadcast, only when a scan of the line
// finds exactly one module), and done only when `to` answers and `from` no
// longer does.
AssignResult assignAddress(const AssignPlan &plan, const Exchange &exchange);
