// The per-exchange work of the protocol: building a request, and the reply
// check with ProcessReply on real (offscreen) widgets.
#include "hextext.h"
#include "modbus.h"
#include "mscomm.h"
#include "pollhandlers.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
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

// The window's polling controls, laid out and shown so that the repaint the
// handler causes can be measured too.
struct PollWindow {
    QWidget top;
    QPushButton *ok1 = new QPushButton(QStringLiteral("确 定"));
    QPushButton *ok3 = new QPushButton(Caption::Polling);
    QPushButton *command1 = new QPushButton(Caption::PortOpen);
    QPushButton *command2 = new QPushButton(Caption::Record);
    QComboBox *addr0 = new QComboBox, *addr2 = new QComboBox;
    QPlainTextEdit *text1 = new QPlainTextEdit, *text2 = new QPlainTextEdit,
                   *status = new QPlainTextEdit;
    std::array<QLabel *, 3> ai{new QLabel, new QLabel, new QLabel};
    QTimer timer1, timer2;
    MSComm comm;
    FormVars vars;
    PollHandlers poll{PollUi{ok1, ok3, command1, command2, addr0, addr2, text1, text2, status, ai,
                             &timer1, &timer2},
                      vars, comm, [](const QString &) {}, nullptr};

    PollWindow()
    {
        auto *layout = new QVBoxLayout(&top);
        for (QWidget *w : std::initializer_list<QWidget *>{ok1, ok3, command1, command2, addr0,
                                                           addr2, text1, text2, status})
            layout->addWidget(w);
        for (QLabel *l : ai)
            layout->addWidget(l);
        timer1.setInterval(300);
        timer2.setInterval(500);
        vars.SendHex = hexText(PollRequest(1));
        top.show();
        QApplication::processEvents();
    }
};

// Timer1's handler on an accepted reply: the check, the reply shown,
// ProcessReply decoding into the three labels, the status text. No recording
// attached (AppendRow is measured on its own). Two replies alternate so every
// label really changes.
void replyCheck(benchmark::State &state, bool repaint)
{
    PollWindow w;
    const QString replies[2] = {replyText(12345, 123, 1234), replyText(12346, 124, 1235)};
    int i = 0;
    for (auto _ : state) {
        w.vars.RecvHex = replies[i++ & 1];
        w.poll.Timer1_Timer();
        if (repaint)
            QApplication::processEvents();
    }
    if (w.status->toPlainText() != Msg::CommOk)
        state.SkipWithError("the reply was not accepted");
    state.SetItemsProcessed(state.iterations());
}

void BM_ReplyCheck_ProcessReply(benchmark::State &state)
{
    replyCheck(state, false);
}
BENCHMARK(BM_ReplyCheck_ProcessReply);

// The same, with the event loop run after each reply, so the repaint of the
// changed boxes and labels is part of the cost.
void BM_ReplyCheck_ProcessReply_Repaint(benchmark::State &state)
{
    replyCheck(state, true);
}
BENCHMARK(BM_ReplyCheck_ProcessReply_Repaint);

} // namespace
