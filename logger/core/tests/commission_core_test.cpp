// Commissioning's plain rules: the options of its runs, the echo of an
// adapter, the turnaround hint, and the scan and the assignment over the
// simulated bus in process (the simulator's own module rules).
#include "logger/core/buscycle.h"
#include "logger/core/commission.h"
#include "logger/core/logoptions.h"

#include "protocol/core/modbus.h"
#include "tools/simcore.h"

#include <functional>
#include <gtest/gtest.h>

namespace
{

// fromHex() skips characters that are not hex digits, so a typing error here shortens the bytes
// instead of failing.
QByteArray bytes(const char *hex)
{
    return QByteArray::fromHex(QByteArray(hex));
}

// The simulated bus as the line the rules talk to: what its modules answer
// at the rate asked, counted.
struct SimLine {
    // Built from the same option words quorvel-sim takes, so a test case describes its bus as a
    // command line would.
    sim::Bus bus;
    int exchanges = 0;
    explicit SimLine(const QStringList &args) : bus(sim::parseOptions(args).options) {}
    // The returned function holds a pointer to this SimLine, which must outlive it and stay where
    // it is. Silence on the bus comes back as an empty array.
    Exchange exchange()
    {
        return [this](const QByteArray &request, int baud) {
            ++exchanges;
            const auto reply = bus.respond(request, baud);
            return reply ? reply->first : QByteArray();
        };
    }
};

// Both ends are included: range(3, 5) gives 3, 4, 5. With from above to the list is empty.
QList<int> range(int from, int to)
{
    QList<int> out;
    for (int a = from; a <= to; ++a)
        out << a;
    return out;
}

} // namespace

TEST(CommissionOptions, RunsAndWhatTheyNeed)
{
    using Run = CommissionOptions::Run;
    // Each command line here must be accepted without an error, and its check looks only at the
    // fields that the case is about.
    const struct {
        QStringList args;
        std::function<bool(const LogOptions &)> check;
    } good[] = {
        {{"--list-ports"}, [](const LogOptions &o) { return o.commission.run == Run::ListPorts; }},
        // A scan looks everywhere the window can be set to, unless told.
        {{"--scan", "--port", "COM1"},
         [](const LogOptions &o) {
             // With neither --address nor --baud the scan gets every unicast address, 1 to 247,
             // and three rates.
             return o.commission.run == Run::Scan && o.addresses == range(1, 247) &&
                    o.commission.bauds == QList<int>{4800, 9600, 115200} && !o.commission.allBauds;
         }},
        {{"--scan", "--port", "COM1", "--baud", "19200,1200", "--address", "3-5", "--all-bauds",
          "--print", "jsonl"},
         [](const LogOptions &o) {
             // The rates keep the order they were typed in, 19200 before 1200, because the scan
             // tries them in that order. The address range 3-5 is spread out into single
             // addresses.
             return o.commission.bauds == QList<int>{19200, 1200} &&
                    o.addresses == QList<int>{3, 4, 5} && o.commission.allBauds &&
                    o.print == PrintMode::Jsonl;
         }},
        {{"--assign", "1:17", "--port", "COM2", "--baud", "4800"},
         [](const LogOptions &o) {
             // An assignment has one rate and reads it from baud, as a logging run does, not from
             // the scan's list.
             return o.commission.run == Run::Assign && o.commission.from == 1 &&
                    o.commission.to == 17 && o.baud == 4800 && !o.commission.broadcast;
         }},
        {{"--assign", "9", "--broadcast", "--port", "COM2"},
         [](const LogOptions &o) {
             // With NEW alone the old address is not known, and from stays 0 to say so. 0 is no
             // module's address on Modbus, so it cannot be mistaken for one.
             return o.commission.from == 0 && o.commission.to == 9 && o.commission.broadcast;
         }},
        // The logging run takes the extra silence too.
        {{"--port", "COM1", "--address", "1", "--frame-gap", "5ms"},
         [](const LogOptions &o) { return o.frameGapMs == 5 && o.commission.run == Run::None; }},
    };
    for (const auto &c : good) {
        const ParsedLogOptions p = parseLogOptions(c.args);
        EXPECT_TRUE(p.error.isEmpty())
            << c.args.join(' ').toStdString() << ": " << p.error.toStdString();
        EXPECT_TRUE(c.check(p.options)) << c.args.join(' ').toStdString();
    }

    // Refused command lines, each with a part of the message it must bring. Both ends of the
    // address range are tried: 0 is the broadcast address and 248 is one above MaxBusAddress.
    const struct {
        QStringList args;
        const char *said;
    } bad[] = {
        {{"--scan"}, "option --scan needs --port"},
        {{"--assign", "1:2"}, "option --assign needs --port"},
        {{"--scan", "--assign", "1:2", "--port", "COM1"},
         "--scan and --assign are runs of their own"},
        {{"--assign", "1:1", "--port", "COM1"}, "the new address is the old one"},
        {{"--assign", "0:5", "--port", "COM1"}, "expected OLD:NEW"},
        {{"--assign", "1:248", "--port", "COM1"}, "expected OLD:NEW"},
        {{"--assign", "5", "--port", "COM1"}, "NEW alone with --broadcast"},
        {{"--assign", "1:2", "--port", "COM1", "--address", "3"}, "not --address"},
        {{"--assign", "1:2", "--port", "COM1", "--baud", "9600,4800"},
         "option --baud takes one rate, except with --scan"},
        {{"--port", "COM1", "--address", "1", "--baud", "9600,4800"},
         "option --baud takes one rate"},
        {{"--port", "COM1", "--address", "1", "--broadcast"}, "only applies to --assign"},
        {{"--scan", "--port", "COM1", "--baud", "9600,9600"}, "without repeats"},
        {{"--scan", "--port", "COM1", "--print", "csv"}, "not csv"},
        {{"--port", "COM1", "--address", "1", "--frame-gap", "2s"}, "for --frame-gap"},
    };
    for (const auto &c : bad) {
        const ParsedLogOptions p = parseLogOptions(c.args);
        // Only a part of the message is compared, so the words around it may change. An accepted
        // line has an empty error and fails here too.
        EXPECT_TRUE(p.error.contains(QString::fromUtf8(c.said)))
            << c.args.join(' ').toStdString() << " -> '" << p.error.toStdString() << "'";
    }
}

TEST(AdapterEcho, TakenOutOnlyWhenTheRequestComesBackWhole)
{
    const QByteArray request = PollRequest(1); // 01 03 00 00 00 05 85 C9
    // The third byte, 0A, counts the ten data bytes that follow, where the request has 00. The CRC
    // is left off: the cases only ask whether the request comes first, not whether the reply is
    // valid.
    const QByteArray reply = bytes("01030A303900007B000004D200");
    const struct {
        const char *name;
        QByteArray rx;
        EchoCheck check;
        QByteArray left;
    } cases[] = {
        {"echo then reply", request + reply, EchoCheck::Skipped, reply},
        {"echo alone", request, EchoCheck::Skipped, {}},
        {"part of the echo", request.left(5), EchoCheck::Waiting, request.left(5)},
        // A reply starts like the request: only its third byte tells.
        {"reply start", reply.left(2), EchoCheck::Waiting, reply.left(2)},
        {"reply", reply, EchoCheck::None, reply},
        {"noise", bytes("FF00"), EchoCheck::None, bytes("FF00")},
        {"echo of another request", PollRequest(2) + reply, EchoCheck::None,
         PollRequest(2) + reply},
    };
    for (const auto &c : cases) {
        // skipEcho() takes the echo out of the array it is given, so each case works on a copy.
        // Only Skipped shortens it; after Waiting and None every byte must still be there.
        QByteArray rx = c.rx;
        EXPECT_EQ(skipEcho(rx, request), c.check) << c.name;
        EXPECT_EQ(rx, c.left) << c.name;
    }
}

TEST(Turnaround, HintOnlyForFailuresRightAfterAnotherReply)
{
    // Each poll: the module, whether it answered, whether it came right
    // after another module's good reply.
    struct Poll {
        int address;
        bool good;
        bool after;
    };
    // In the first case module 2 fails at polls 1, 5 and 7, each time right after module 1's good
    // reply, and answers at poll 3. The third such failure brings the hint, so hintAt is 7. In the
    // last case there are three failures as well, but nine good polls lie between the first and
    // the second.
    const struct {
        const char *name;
        std::vector<Poll> polls;
        int hintAt; // index of the poll that brings the hint; -1: none
    } cases[] = {
        {"fails every other time after module 1",
         {{1, true, false},
          {2, false, true},
          {1, true, false},
          {2, true, true},
          {1, true, false},
          {2, false, true},
          {1, true, false},
          {2, false, true}},
         7},
        // A module that is gone fails wherever it is polled and never answers.
        {"never answers",
         {{2, false, true}, {2, false, true}, {2, false, true}, {2, false, true}},
         -1},
        // Silent for a while, then back: not turnaround.
        {"silent, then answering again",
         {{2, false, true}, {2, false, true}, {2, false, true}, {2, true, true}, {2, true, true}},
         -1},
        {"fails also after silence",
         {{2, true, true}, {2, false, true}, {2, false, false}, {2, false, true}, {2, false, true}},
         -1},
        // Old failures fall out of the module's window.
        {"failures too far apart",
         {{2, false, true},
          {2, true, true},
          {2, true, true},
          {2, true, true},
          {2, true, true},
          {2, true, true},
          {2, true, true},
          {2, true, true},
          {2, true, true},
          {2, true, true},
          {2, false, true},
          {2, false, true}},
         -1},
    };
    for (const auto &c : cases) {
        // The watch remembers earlier polls, so every case needs a fresh one; otherwise failures
        // of one case would count in the next.
        TurnaroundWatch watch;
        int hintAt = -1;
        for (size_t i = 0; i < c.polls.size(); ++i) {
            const auto hint = watch.polled(c.polls[i].address, c.polls[i].good, c.polls[i].after);
            if (hint) {
                // Still -1 means no hint has come yet in this case. A second hint fails here, even
                // if it came at the expected poll.
                EXPECT_EQ(hintAt, -1) << c.name << ": said twice";
                hintAt = int(i);
                EXPECT_TRUE(hint->contains("module 2")) << hint->toStdString();
                EXPECT_TRUE(hint->contains("--frame-gap")) << hint->toStdString();
            }
        }
        EXPECT_EQ(hintAt, c.hintAt) << c.name;
    }
    EXPECT_EQ(requestGapNs(9600, 0), frameGapNs(9600));
    // The option is in milliseconds and the gap in nanoseconds: 5 ms adds 5000000 to the line's
    // own silence.
    EXPECT_EQ(requestGapNs(9600, 5), frameGapNs(9600) + 5000000);
    // The extra silence counts in whether a cycle fits its interval.
    EXPECT_TRUE(cycleWarning(8, 9600, 500, 0).isEmpty());
    // An exchange at 9600 takes about 27.6 ms, so eight take about 221 ms and fit into 500. With
    // 40 ms more for each they need about 541 ms and no longer fit.
    EXPECT_FALSE(cycleWarning(8, 9600, 500, 40).isEmpty());
}

TEST(Probe, AnswerCollisionRefusalAndSilence)
{
    sim::Meter one;
    // Register 0 counts thousandths of a volt: 12345 must read as 12.345V below.
    one.registers[0] = 12345;
    // The dereference relies on a newly made Meter answering a poll of address 1.
    const QByteArray answer = *sim::respond(one, PollRequest(1));
    QByteArray badCrc = answer;
    // Changing bits of the last byte spoils the CRC but keeps the length, so this case differs
    // from the one cut short.
    badCrc[badCrc.size() - 1] = char(badCrc[badCrc.size() - 1] ^ 0x55);
    const struct {
        const char *name;
        QByteArray heard;
        ProbeOutcome::Kind kind;
    } cases[] = {
        {"nothing", {}, ProbeOutcome::Kind::Silent},
        {"its reply", answer, ProbeOutcome::Kind::Answer},
        {"noise before its reply", bytes("00FF") + answer, ProbeOutcome::Kind::Answer},
        {"bad CRC", badCrc, ProbeOutcome::Kind::Garbled},
        {"cut short", answer.left(9), ProbeOutcome::Kind::Garbled},
        {"an exception", sim::exceptionReply(1, 0x03, sim::IllegalDataAddress),
         ProbeOutcome::Kind::Refused},
    };
    for (const auto &c : cases) {
        const ProbeOutcome o = judgeProbe(c.heard, 1);
        EXPECT_EQ(o.kind, c.kind) << c.name;
        // Only an answer has a reading to compare. The case with noise gets here too, so the reply
        // must have been found behind the two stray bytes and not read from the first byte on.
        if (c.kind == ProbeOutcome::Kind::Answer) {
            EXPECT_EQ(o.reading.texts[0], "12.345V") << c.name;
        }
    }
}

// The scan over buses played in process by the simulator's module rules.
TEST(Scan, BusesAsTheyAre)
{
    // The empty bus has a module that stays silent, so both rates are tried in vain. In the two
    // cases with modules at different rates only allBauds differs: without it the scan ends at
    // 9600 and module 5 at 19200 is not found. Twins at one address count as a collision, not as a
    // found module.
    const struct {
        const char *name;
        QStringList bus;  // quorvel-sim's options
        QList<int> bauds; // scanned, in order
        bool allBauds;
        QStringList found; // "address@baud"
        QStringList collisions;
        QList<int> scanned;
    } cases[] = {
        {"empty", {"--address", "1", "--silent", "1"}, {9600, 19200}, false, {}, {}, {9600, 19200}},
        {"mixed addresses",
         {"--address", "3,7,12"},
         {9600},
         false,
         {"3@9600", "7@9600", "12@9600"},
         {},
         {9600}},
        // Stops at the first rate that finds modules, unless told to go on.
        {"another rate",
         {"--address", "2,5", "--baud", "5:19200", "--baud", "2:9600"},
         {9600, 19200},
         false,
         {"2@9600"},
         {},
         {9600}},
        {"another rate, every rate",
         {"--address", "2,5", "--baud", "5:19200", "--baud", "2:9600"},
         {4800, 9600, 19200},
         true,
         {"2@9600", "5@19200"},
         {},
         {4800, 9600, 19200}},
        {"two at one address",
         {"--address", "4,6", "--twin", "6"},
         {9600},
         false,
         {"4@9600"},
         {"6@9600"},
         {9600}},
    };
    for (const auto &c : cases) {
        SimLine line(c.bus);
        ScanPlan plan;
        plan.bauds = c.bauds;
        // 15 addresses cover every module in the table, the highest being 12, and give each rate
        // the same number of steps for the progress check below.
        plan.addresses = range(1, 15);
        plan.allBauds = c.allBauds;
        int lastDone = 0;
        const ScanReport r =
            scanBus(plan, line.exchange(), [&](int done, int, int, int, const ScanReport &) {
                // Progress goes up by exactly one for each address and runs on across rates
                // instead of starting again, so nothing may be skipped or reported twice.
                EXPECT_EQ(done, lastDone + 1);
                lastDone = done;
            });
        // Written as address@baud, the lists also compare the order in which modules were found.
        QStringList found, collisions;
        for (const FoundModule &m : r.found)
            found << QStringLiteral("%1@%2").arg(m.address).arg(m.baud);
        for (const FoundModule &m : r.collisions)
            collisions << QStringLiteral("%1@%2").arg(m.address).arg(m.baud);
        EXPECT_EQ(found, c.found) << c.name;
        EXPECT_EQ(collisions, c.collisions) << c.name;
        EXPECT_EQ(r.baudsScanned, c.scanned) << c.name;
        // Two rates scanned make 30 steps, but a scan that stops after its first rate ends at 15.
        // A collision takes one step like any other address.
        EXPECT_EQ(lastDone, int(c.scanned.size()) * 15) << c.name;
        // The collision at address 6 must not mark its whole rate as noisy.
        EXPECT_TRUE(r.noisyBauds.isEmpty()) << c.name;
        // The last line of the summary starts with the number of modules found, without the
        // collisions: 1 for the bus with twins at address 6.
        const QString last = scanSummary(plan, r).back();
        EXPECT_TRUE(
            last.startsWith(found.isEmpty() ? "no module answered" : QString::number(found.size())))
            << c.name << ": " << last.toStdString();
    }
    // The longest a full sweep takes is said up front: 247 addresses at 8
    // rates, 200 ms each, is minutes.
    ScanPlan full;
    full.bauds = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    full.addresses = range(1, 247);
    // The timeouts alone make 395200 ms, and the time on the line comes on top. At 1200 baud an
    // address takes about 421 ms, but the average over the eight rates is about 255 ms, so the
    // whole stays below the upper bound.
    EXPECT_GT(scanLongestMs(full), 247 * 8 * 200);
    EXPECT_LT(scanLongestMs(full), 247 * 8 * 300);
    // Each address: the exchange's time on the line (23 bytes and 3.5
    // characters of silence, 10 bits each), the extra gap, the timeout.
    ScanPlan ten;
    ten.addresses = range(1, 10);
    ten.bauds = {9600};
    // The exact sum is 2276.04 ms. It is rounded up, so that the time announced is not shorter
    // than the scan can take.
    EXPECT_EQ(scanLongestMs(ten), 2277); // 10 * (27.604 + 200)
    ten.bauds = {115200};
    ten.frameGapMs = 40;
    // Again rounded up, from 2423.003 ms.
    EXPECT_EQ(scanLongestMs(ten), 2424); // 10 * (2.300 + 40 + 200)
    // 395.2 s are 6 min and 35.2 s, and the started second counts as a whole one. Short times keep
    // one decimal instead, as the next check shows.
    EXPECT_EQ(durationWords(395200), "6 min 36 s");
    EXPECT_EQ(durationWords(1240), "1.2 s");
}

TEST(Assign, MovesOneModuleOrRefusesWithTheReason)
{
    // Addresses afterwards are listed in the order the modules were set up, so a moved module
    // keeps its place: 1,2 becomes 9,2. Every refused case must leave them as they were. In the
    // broadcast cases from is 0 when no old address was named; naming 6 while the only module is
    // at 7 is refused, although a broadcast would reach it.
    const struct {
        const char *name;
        QStringList bus;
        int from, to;
        bool broadcast;
        bool done;
        const char *said;       // in the last line
        QList<int> answerAfter; // the simulated modules' addresses afterwards
    } cases[] = {
        {"moved", {"--address", "1,2"}, 1, 9, false, true, "now answers at address 9", {9, 2}},
        {"new address taken",
         {"--address", "1,2"},
         1,
         2,
         false,
         false,
         "address 2 is taken",
         {1, 2}},
        {"nothing at the old one",
         {"--address", "1"},
         4,
         5,
         false,
         false,
         "nothing answers at "
         "address 4",
         {1}},
        {"two at the old one",
         {"--address", "1", "--twin", "1"},
         1,
         5,
         false,
         false,
         "two or more modules answer at address 1",
         {1, 1}},
        {"broadcast with one module",
         {"--address", "7"},
         0,
         3,
         true,
         true,
         "now answers at address 3",
         {3}},
        {"broadcast with two modules",
         {"--address", "7,30"},
         0,
         3,
         true,
         false,
         "more than one module answers",
         {7, 30}},
        {"broadcast naming another module",
         {"--address", "7"},
         6,
         3,
         true,
         false,
         "is at address 7, not 6",
         {7}},
    };
    for (const auto &c : cases) {
        SimLine line(c.bus);
        AssignPlan plan;
        plan.from = c.from;
        plan.to = c.to;
        // The simulated modules answer at 9600 unless --baud says otherwise, as the scan cases
        // show.
        plan.baud = 9600;
        plan.broadcast = c.broadcast;
        // A broadcast write reaches every module on the bus, so a second one has to be looked for
        // at all addresses, such as 30 in the case with two.
        plan.scan.addresses = range(1, 247);
        const AssignResult r = assignAddress(plan, line.exchange());
        EXPECT_EQ(r.done, c.done) << c.name;
        // back() must not be called on an empty list, so this check ends the test instead of going
        // on.
        ASSERT_FALSE(r.lines.isEmpty()) << c.name;
        EXPECT_TRUE(r.lines.back().contains(c.said))
            << c.name << ": " << r.lines.join('\n').toStdString();
        QList<int> after;
        // Read from the simulated modules themselves and not from the result, so that a move
        // reported but not made, or made in spite of a refusal, is noticed.
        for (const sim::Meter &m : line.bus.meters)
            after << m.address;
        EXPECT_EQ(after, c.answerAfter) << c.name;
    }
}
