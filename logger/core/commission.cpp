/*
 * Finds the modules that answer on a bus and moves one of them to another address, reaching the
 * line only through the Exchange function it is handed. Every poll goes through probeAddress,
 * which has judgeProbe sort the bytes into a kind of outcome. scanBus gathers these outcomes into
 * a ScanReport, and assignAddress polls in the same way before and after its single write. No
 * state outlives a call: what was learnt is in the returned report or result, and the text and
 * JSON functions only read those.
 */
#include "logger/core/commission.h"

#include "logger/reading/reading.h"
#include "options/optiontable.h"
#include "protocol/core/modbus.h"

#include <QLocale>
#include <cmath>

// The order of the checks gives the kinds: no bytes at all is Silent, a whole frame that
// judgeReply turns down is Refused, and bytes without a whole frame are Garbled.
ProbeOutcome judgeProbe(const QByteArray &heard, uint8_t address)
{
    if (heard.isEmpty())
        return {};
    // takeReply changes the buffer it searches, so it gets a copy.
    QByteArray rx = heard;
    if (const auto frame = takeReply(rx, address)) {
        // The reading's texts follow the default locale; its raw registers do not.
        if (const auto reading = judgeReply(*frame, address, QLocale()))
            return {ProbeOutcome::Kind::Answer, *reading};
        return {ProbeOutcome::Kind::Refused, {}};
    }
    return {ProbeOutcome::Kind::Garbled, {}};
}

// Only a garbled reply is asked again, so a silent address costs one timeout, not three. Garbled
// then Answer gives Answer, and Garbled then nothing gives Silent: the last try decides. The
// address is narrowed to one byte, so it must already be in range.
ProbeOutcome probeAddress(const Exchange &exchange, int address, int baud)
{
    const QByteArray request = PollRequest(uint8_t(address));
    ProbeOutcome outcome;
    for (int k = 0; k < ProbeTries; ++k) {
        outcome = judgeProbe(exchange(request, baud), uint8_t(address));
        if (outcome.kind != ProbeOutcome::Kind::Garbled)
            break;
    }
    return outcome;
}

qint64 scanLongestMs(const ScanPlan &plan)
{
    // A cycle's time on the line over every address, each waiting out the
    // whole timeout besides.
    const int addresses = int(plan.addresses.size());
    // For each rate, the line time of one cycle plus one timeout per address: 247 addresses at 200
    // ms wait 49400 ms a rate before line time is added. Repeats of garbled polls are not counted
    // in.
    double ms = 0;
    for (const int baud : plan.bauds)
        ms += cycleLineMs(addresses, baud, plan.frameGapMs) + double(addresses) * plan.timeoutMs;
    return qint64(std::ceil(ms));
}

// Below 10 s the time is shown in tenths, so 400 gives "0.4 s"; from 10 s on, in whole seconds.
QString durationWords(qint64 ms)
{
    if (ms < 10000)
        return QStringLiteral("%1 s").arg(double(ms) / 1000.0, 0, 'f', 1);
    // Rounded up before the split into minutes, so 10001 gives "11 s" and 59001 gives "1 min 0 s",
    // never "60 s".
    const qint64 s = (ms + 999) / 1000;
    if (s < 60)
        return QStringLiteral("%1 s").arg(s);
    return QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60);
}

// Polls every address at one rate before going to the next. What a garbled reply means can be told
// only from how many addresses gave one, so these wait in a list of their own until the rate is
// done. `progress` may be empty.
ScanReport scanBus(const ScanPlan &plan, const Exchange &exchange, const ScanProgress &progress)
{
    ScanReport report;
    const int planned = int(plan.bauds.size() * plan.addresses.size());
    int done = 0;
    // With stopAtModules at 0 there is no limit. Refusing addresses count too, since something is
    // there.
    const auto enough = [&] {
        return plan.stopAtModules > 0 && int(report.found.size() + report.collisions.size() +
                                             report.refusing.size()) >= plan.stopAtModules;
    };
    for (qsizetype b = 0; b < plan.bauds.size(); ++b) {
        const int baud = plan.bauds[b];
        report.baudsScanned << baud;
        std::vector<FoundModule> garbled;
        bool heardAny = false;
        for (qsizetype a = 0; a < plan.addresses.size(); ++a) {
            const int address = plan.addresses[a];
            const ProbeOutcome o = probeAddress(exchange, address, baud);
            switch (o.kind) {
            case ProbeOutcome::Kind::Answer:
                report.found.push_back({address, baud, o.reading});
                heardAny = true;
                break;
            case ProbeOutcome::Kind::Refused:
                report.refusing.push_back({address, baud, {}});
                heardAny = true;
                break;
            case ProbeOutcome::Kind::Garbled:
                garbled.push_back({address, baud, {}});
                break;
            case ProbeOutcome::Kind::Silent:
                break;
            }
            // Counted before the call, so the first progress report already says 1 of `planned`.
            ++done;
            if (progress)
                progress(done, planned, baud, address, report);
            // The garbled addresses of this rate are not in the report yet, so they are held
            // against the limit separately.
            if (enough() || (plan.stopAtModules > 0 && int(garbled.size()) >= plan.stopAtModules)) {
                // Ending here skips the noise test below, which judges a whole rate; the few
                // garbled addresses so far go in as collisions.
                report.collisions.insert(report.collisions.end(), garbled.begin(), garbled.end());
                // Stays false when the limit was reached at the last address of the last rate, as
                // nothing was left out.
                report.stoppedEarly = a + 1 < plan.addresses.size() || b + 1 < plan.bauds.size();
                return report;
            }
        }
        // Replies garbled at a few addresses alone, every time, are modules
        // talking over each other; at many, the line or the rate is wrong.
        if (int(garbled.size()) > MostCollisions) {
            // Four garbled addresses are still collisions, five make the rate noisy. Noise does
            // not set heardAny, so a wrong rate alone does not keep the scan from trying the next
            // one.
            report.noisyBauds << baud;
        } else {
            report.collisions.insert(report.collisions.end(), garbled.begin(), garbled.end());
            heardAny = heardAny || !garbled.empty();
        }
        if (heardAny && !plan.allBauds) {
            report.stoppedEarly = b + 1 < plan.bauds.size();
            break;
        }
    }
    return report;
}

// For entries of ScanReport::found only: collisions and refusals carry an empty reading. The three
// texts go into one arg() call, so a percent sign in one of them is not taken for a place marker.
QString foundText(const FoundModule &m)
{
    return QStringLiteral("address %1 at %2 baud: %3 %4 %5")
        .arg(m.address)
        .arg(m.baud)
        .arg(m.reading.texts[0], m.reading.texts[1], m.reading.texts[2]);
}

// Built from the raw registers rather than the texts, because a decimal comma from the locale
// would not be valid JSON.
QByteArray foundJson(const FoundModule &m)
{
    return "{\"address\":" + QByteArray::number(m.address) +
           ",\"baud\":" + QByteArray::number(m.baud) +
           ",\"voltage_V\":" + thousandthsJson(m.reading.raw[0]) +
           ",\"current_mA\":" + thousandthsJson(m.reading.raw[1]) +
           ",\"power_W\":" + thousandthsJson(m.reading.raw[2]) + "}";
}

// Problems come first and the count of modules is always the last line.
QStringList scanSummary(const ScanPlan &plan, const ScanReport &report)
{
    QStringList lines;
    for (const FoundModule &c : report.collisions)
        lines << QStringLiteral("address %1 at %2 baud: two or more modules answer there (their "
                                "replies collide, every time); leave one of them on the line and "
                                "give it another address with --assign")
                     .arg(c.address)
                     .arg(c.baud);
    for (const FoundModule &r : report.refusing)
        lines << QStringLiteral("address %1 at %2 baud: something answers, but not as a meter "
                                "module does (an exception or another reply)")
                     .arg(r.address)
                     .arg(r.baud);
    for (const int baud : report.noisyBauds)
        lines << QStringLiteral("at %1 baud garbled bytes came from more than %2 addresses: "
                                "noise on the line, or modules at another rate or line setting")
                     .arg(baud)
                     .arg(MostCollisions);
    QList<int> skipped;
    for (const int b : plan.bauds)
        if (!report.baudsScanned.contains(b))
            skipped << b;
    const auto n = report.found.size();
    QString end = n == 0   ? QStringLiteral("no module answered")
                  : n == 1 ? QStringLiteral("1 module found")
                           : QStringLiteral("%1 modules found").arg(n);
    end += QStringLiteral(" at %1 baud").arg(numberListText(report.baudsScanned));
    // The hint is left out for a scan with a module limit, since there the limit may have ended it
    // and --all-bauds would not change that.
    if (!skipped.isEmpty() && plan.stopAtModules == 0)
        end += QStringLiteral("; %1 baud not scanned (--all-bauds scans them too)")
                   .arg(numberListText(skipped));
    lines << end;
    return lines;
}

namespace
{

QString at(int address, int baud)
{
    return QStringLiteral("address %1 at %2 baud").arg(address).arg(baud);
}

// Garbled and refused replies count as well: whatever sends bytes at an address occupies it.
bool answers(const ProbeOutcome &o)
{
    return o.kind != ProbeOutcome::Kind::Silent;
}

} // namespace

// Every check comes before the write, so a refusal leaves the bus unchanged. `done` is set only at
// the very end, which makes each earlier return a refusal or a failure.
AssignResult assignAddress(const AssignPlan &plan, const Exchange &exchange)
{
    AssignResult r;
    // Returns a copy of the result as it stands, so lines gathered earlier come before the
    // refusal.
    const auto refuse = [&r](const QString &why) {
        r.lines << QStringLiteral("refused: ") + why;
        return r;
    };
    int from = plan.from;
    if (plan.broadcast) {
        ScanPlan scan = plan.scan;
        // The broadcast goes out at this one rate, so only modules heard at it matter.
        scan.bauds = {plan.baud};
        scan.stopAtModules = 2; // a second one is enough to refuse
        const ScanReport found = scanBus(scan, exchange, {});
        const auto count = found.found.size() + found.collisions.size() + found.refusing.size();
        if (count == 0)
            return refuse(QStringLiteral("no module answers at %1 baud, so a broadcast would "
                                         "change nothing anyone could check")
                              .arg(plan.baud));
        // One collision is a single entry but stands for several modules, so it is refused even
        // when the count is 1.
        if (count > 1 || !found.collisions.empty())
            return refuse(QStringLiteral("a broadcast gives every module on the line the new "
                                         "address, and more than one module answers at %1 "
                                         "baud; use --assign OLD:NEW, or leave one module on "
                                         "the line")
                              .arg(plan.baud));
        // Exactly one entry is left here and it is no collision; past this check it must be in
        // `found`, which makes front() valid below.
        if (!found.refusing.empty())
            return refuse(QStringLiteral("what answers at %1 is not a meter module")
                              .arg(at(found.refusing.front().address, plan.baud)));
        // With `from` at 0 any address will do; otherwise the module must be where the caller
        // said.
        if (from != 0 && found.found.front().address != from)
            return refuse(QStringLiteral("the one module on the line is at address %1, not %2")
                              .arg(found.found.front().address)
                              .arg(from));
        from = found.found.front().address;
        r.lines << QStringLiteral("the only module on the line: ") + foundText(found.found.front());
    }

    // Polled again even after a scan, so the write rests on a fresh answer, and a collision is
    // caught for a direct write too.
    const ProbeOutcome old = probeAddress(exchange, from, plan.baud);
    if (old.kind == ProbeOutcome::Kind::Silent)
        return refuse(QStringLiteral("nothing answers at %1 (--scan finds the modules)")
                          .arg(at(from, plan.baud)));
    if (old.kind == ProbeOutcome::Kind::Garbled)
        return refuse(QStringLiteral("two or more modules answer at %1 (their replies collide): "
                                     "the write would move them all; leave one of them on the "
                                     "line")
                          .arg(at(from, plan.baud)));
    if (old.kind == ProbeOutcome::Kind::Refused)
        return refuse(
            QStringLiteral("what answers at %1 is not a meter module").arg(at(from, plan.baud)));
    if (!plan.broadcast)
        r.lines << QStringLiteral("found: ") + foundText({from, plan.baud, old.reading});

    // If `to` equals `from`, the module itself answers here and the move is refused.
    if (answers(probeAddress(exchange, plan.to, plan.baud)))
        return refuse(QStringLiteral("address %1 is taken: a module answers there at %2 baud")
                          .arg(plan.to)
                          .arg(plan.baud));

    // Address 0 is the Modbus broadcast address, which every module on the line obeys.
    const uint8_t target = plan.broadcast ? 0 : uint8_t(from);
    const QByteArray write = AddressWriteRequest(target, uint8_t(plan.to));
    // Sent once, without the repeats a garbled poll gets.
    const QByteArray heard = exchange(write, plan.baud);
    // The module repeats the write when it takes it; whether it did is
    // told by who answers afterwards, so a lost repeat is only said.
    if (replyMatches(heard, target, 0x06))
        r.lines << QStringLiteral("the module confirmed the write of address %1").arg(plan.to);
    else
        r.lines << QStringLiteral("no confirmation of the write came; checking the addresses");

    const ProbeOutcome moved = probeAddress(exchange, plan.to, plan.baud);
    // The old address is polled as well, so the message can tell a write without effect from a
    // module that is gone from both.
    if (moved.kind != ProbeOutcome::Kind::Answer) {
        r.lines << QStringLiteral("failed: nothing answers at %1 after the change%2")
                       .arg(at(plan.to, plan.baud),
                            answers(probeAddress(exchange, from, plan.baud))
                                ? QStringLiteral("; the module still answers at %1").arg(from)
                                : QString());
        return r;
    }
    // An answer at the new address is not enough: something still at the old one means the move is
    // not shown to be complete.
    if (answers(probeAddress(exchange, from, plan.baud))) {
        r.lines << QStringLiteral("failed: %1 answers, but something still answers at %2")
                       .arg(at(plan.to, plan.baud))
                       .arg(from);
        return r;
    }
    r.done = true;
    r.lines << QStringLiteral("done: the module now answers at %1 (%2 %3 %4), and nothing at %5")
                   .arg(at(plan.to, plan.baud), moved.reading.texts[0], moved.reading.texts[1],
                        moved.reading.texts[2])
                   .arg(from);
    return r;
}
