#include "protocol/pollhandlers.h"

#include "protocol/core/modbus.h"
#include "serial/core/hextext.h"
#include "serial/line/mscomm.h"

#include <QComboBox>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QThread>
#include <QTimer>

PollHandlers::PollHandlers(PollUi ui_, FormVars &vars_, MSComm &comm_, MessageFn showMessage_,
                           std::function<void()> appendRow_, QObject *parent)
    : QObject(parent), ui(ui_), vars(vars_), comm(comm_), showMessage(std::move(showMessage_)),
      appendRow(std::move(appendRow_))
{
    connect(ui.Command_OK3, &QPushButton::clicked, this, &PollHandlers::Command_OK3_Click);
    connect(ui.Command_OK1, &QPushButton::clicked, this, &PollHandlers::Command_OK1_Click);
    connect(ui.Timer2, &QTimer::timeout, this, &PollHandlers::Timer2_Timer);
    connect(ui.Timer1, &QTimer::timeout, this, &PollHandlers::Timer1_Timer);
}

void PollHandlers::Command_OK3_Click()
{
    const QString caption = ui.Command_OK3->text();
    if (caption == Caption::PollIdle) {
        ui.Timer2->start();
        ui.Command_OK3->setText(Caption::Polling);
    } else if (caption == Caption::Polling) {
        // A check already armed for the last poll still runs.
        ui.Timer2->stop();
        ui.Command_OK3->setText(Caption::PollIdle);
        ui.Command2->setEnabled(true);
        if (vars.RecordFlag == QLatin1String("1"))
            ui.Command2->setText(Caption::Save);
    }
}

PollHandlers::Refusal PollHandlers::sendRequest(QComboBox *addressBox, QByteArray (*frame)(uint8_t))
{
    // Emptied before the tests, so a refused attempt leaves them empty too.
    // The request box is emptied once the attempt is decided, as nothing
    // can look at it before: a request like the last one then leaves it
    // untouched.
    ui.Message_Show->setPlainText(QString());
    vars.SendHex.clear();
    vars.RecvHex.clear();
    ui.Text2->setPlainText(QString());
    const Refusal refusal = writeRequest(addressBox, frame);
    ui.Text1_0->setPlainText(vars.SendHex);
    return refusal;
}

PollHandlers::Refusal PollHandlers::writeRequest(QComboBox *addressBox,
                                                 QByteArray (*frame)(uint8_t))
{
    if (ui.Command1->text() != Caption::PortOpen)
        return Refusal::PortClosed;
    const QString text = addressBox->currentText();
    if (text.isEmpty())
        return Refusal::NoAddress;
    const auto address = parseAddressText(text);
    if (!address)
        return Refusal::BadAddress;

    const QByteArray bytes = frame(*address);
    try {
        comm.Output(bytes);
    } catch (const CommError &) {
        // The caption said open but the port is not: say so rather than
        // show a request that never left.
        return Refusal::PortClosed;
    }
    vars.SendHex = hexText(bytes);
    return Refusal::None;
}

QString PollHandlers::refusalText(Refusal r, const QString &emptyBoxText)
{
    switch (r) {
    case Refusal::PortClosed:
        return Msg::OpenPortFirst;
    case Refusal::NoAddress:
        return emptyBoxText;
    case Refusal::BadAddress:
        return Msg::BadParameter;
    case Refusal::None:
        break;
    }
    return QString();
}

// The check timer fires once per request; "enabling" it while a check is
// already armed leaves that check where it is, like a timer whose Enabled is
// set again, so it judges whatever the later request brought in.
static void arm(QTimer *timer)
{
    if (!timer->isActive())
        timer->start();
}

void PollHandlers::Timer2_Timer()
{
    const Refusal r = sendRequest(ui.Combo_Addr2, PollRequest);
    if (r != Refusal::None) {
        // Polling has stopped before the box shows, so no tick runs under it.
        ui.Timer2->stop();
        ui.Command_OK3->setText(Caption::PollIdle);
        showMessage(refusalText(r, Msg::NoModuleAddress));
        return;
    }
    arm(ui.Timer1);
}

void PollHandlers::Command_OK1_Click()
{
    const Refusal r = sendRequest(ui.Combo_Addr0, AddressChangeRequest);
    if (r != Refusal::None) {
        showMessage(refusalText(r, Msg::BadParameter));
        return;
    }
    // The module needs a moment to store its new address.
    QThread::msleep(100);
    arm(ui.Timer1);
}

void PollHandlers::Timer1_Timer()
{
    // Off first: a modal box further down (a failed workbook save) must not
    // let this check run a second time.
    ui.Timer1->stop();
    if (!replyAccepted(vars.RecvHex, vars.SendHex)) {
        ui.Message_Show->setPlainText(Msg::CommError);
        return;
    }
    ui.Text2->setPlainText(vars.RecvHex);
    ProcessReply();
    ui.Message_Show->setPlainText(Msg::CommOk);
}

void PollHandlers::ProcessReply()
{
    if (ui.Command_OK3->text() != Caption::Polling)
        return;
    const auto readings = decodeReadings(vars.RecvHex, QLocale());
    if (!readings)
        return;
    for (int r = 0; r < 3; ++r)
        ui.AI_SHOW[r]->setText(readings->at(r));
    if (appendRow)
        appendRow();
}
