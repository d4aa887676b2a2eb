// The per-exchange work of the protocol: building a request, and the reply
// check with the decoding of an accepted reply.
#include "protocol/core/modbus.h"
#include "serial/core/hextext.h"

#include <QLocale>
#include <QString>
#include <benchmark/benchmark.h>

namespace
{

void BM_AppendCRC(benchmark::State &state)
{
    const QByteArray head("\x01\x03\x00\x00\x00\x05", 6);
    for (auto _ : state) {
        QByteArray frame = AppendCRC(head, 5);
        benchmark::DoNotOptimize(frame);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendCRC);

// A 15-byte reply to the poll of module 1 carrying the given registers 0 to 4.
QString replyText(quint16 mv, quint16 ua, quint16 mw)
{
    QByteArray reply("\x01\x03\x0A", 3);
    for (quint16 r : {mv, ua, mw, quint16(0), quint16(0)}) {
        reply.append(char(r >> 8));
        reply.append(char(r & 0xFF));
    }
    return hexText(AppendCRC(reply, 12));
}

// The reply check alone on an accepted 15-byte reply, beside the prefix and
// length test that is its first step: the difference is what parsing the
// hex text back and checking count and CRC cost.
void BM_ReplyAccepted(benchmark::State &state)
{
    const QString send = hexText(PollRequest(1));
    const QString recv = replyText(12345, 123, 1234);
    for (auto _ : state)
        benchmark::DoNotOptimize(replyAccepted(recv, send));
    if (!replyAccepted(recv, send))
        state.SkipWithError("the reply was not accepted");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplyAccepted);

void BM_ReplyPrefixAndLengthOnly(benchmark::State &state)
{
    const QString send = hexText(PollRequest(1));
    const QString recv = replyText(12345, 123, 1234);
    for (auto _ : state) {
        const qsizetype n = recv.size();
        benchmark::DoNotOptimize(recv.left(5) == send.left(5) &&
                                 (n == 63 || n == 51 || n == 45 || n == 24 || n == 21));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplyPrefixAndLengthOnly);

// What a poll's check does with an accepted reply, without the window: the
// reply check, then the reply decoded into the three value texts in the
// default locale, as ProcessReply does before it shows them. Two replies
// alternate so the texts really change. What the widgets and their repaint
// add is part of the real program's CPU, which bench/soak measures.
void BM_ReplyCheck_Decode(benchmark::State &state)
{
    const QString send = hexText(PollRequest(1));
    const QString replies[2] = {replyText(12345, 123, 1234), replyText(12346, 124, 1235)};
    int i = 0;
    bool decoded = true;
    for (auto _ : state) {
        const QString &recv = replies[i++ & 1];
        if (!replyAccepted(recv, send)) {
            decoded = false;
            continue;
        }
        const auto readings = decodeReadings(recv, QLocale());
        decoded = decoded && readings.has_value();
        benchmark::DoNotOptimize(readings);
    }
    if (!decoded)
        state.SkipWithError("a reply was not accepted or not decoded");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplyCheck_Decode);

} // namespace
