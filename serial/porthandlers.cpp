#include "serial/porthandlers.h"

#include "serial/core/hextext.h"
#include "serial/line/mscomm.h"
#include "serial/portcombo.h"

#include <QComboBox>
#include <QPushButton>

namespace
{

const QColor Black(0, 0, 0);
const QColor Green(0, 255, 0);

} // namespace

PortHandlers::PortHandlers(PortUi ui_, Module1 &m1_, FormVars &vars_, MSComm &comm_,
                           MessageFn showMessage_, QObject *parent)
    : QObject(parent), ui(std::move(ui_)), m1(m1_), vars(vars_), comm(comm_),
      showMessage(std::move(showMessage_))
{
    connect(ui.Combo1, &QComboBox::currentIndexChanged, this, &PortHandlers::Combo1_Click);
    connect(ui.Combo2, &QComboBox::activated, this, &PortHandlers::Combo2_Click);
    connect(ui.Command1, &QPushButton::clicked, this, &PortHandlers::Command1_Click);
    connect(&comm, &MSComm::OnComm, this, &PortHandlers::MSComm1_OnComm);
    // The device went away: the port is already closed, so let the caption
    // and the indicator say so. The next poll then reports the port closed.
    connect(&comm, &MSComm::portLost, this, &PortHandlers::ClosePort);
}

QString portErrorText(const CommError &error)
{
    switch (error.number) {
    case CommError::NoSuchPort:
        return Msg::NoSuchPort;
    case CommError::PortAlreadyOpen:
        return Msg::PortInUse;
    case CommError::SettingsRejected:
        return Msg::BadParameter;
    default:
        return Msg::OtherError;
    }
}

int16_t PortHandlers::chosenPort() const
{
    return static_cast<int16_t>(listPosition(ui.Combo1) + 1);
}

void PortHandlers::ClosePort()
{
    comm.setPortOpen(false);
    ui.Command1->setText(Caption::PortClosed);
    ui.fillShape1(Black);
    m1.OpenedPort = 0;
}

void PortHandlers::Combo1_Click()
{
    const int16_t port = chosenPort();
    if (port == m1.CurrentPort)
        return;
    if (m1.OpenedPort != 0)
        ClosePort();
    m1.CurrentPort = port;
}

void PortHandlers::Combo2_Click()
{
    if (ui.Command1->text() == Caption::PortOpen)
        Command1_Click();
}

void PortHandlers::Command1_Click()
{
    if (ui.Command1->text() == Caption::PortOpen) {
        ClosePort();
        return;
    }

    if (!ProbePort(chosenPort()))
        return;
    ui.Command1->setText(Caption::PortOpen);
    ui.fillShape1(Green);

    const QString parity = ui.Combo3->currentText();
    if (parity == QStringLiteral("无校验"))
        m1.ParityLetter = QStringLiteral("N");
    else if (parity == QStringLiteral("奇校验"))
        m1.ParityLetter = QStringLiteral("O");
    else if (parity == QStringLiteral("偶校验"))
        m1.ParityLetter = QStringLiteral("E");

    m1.PortSettings = ui.Combo2->currentText() + QLatin1Char(',') + m1.ParityLetter +
                      QLatin1Char(',') + ui.Combo4->currentText() + QLatin1Char(',') +
                      ui.Combo5->currentText();

    try {
        OpenPort(chosenPort());
    } catch (const CommError &e) {
        // The probe passed but the open did not: the caption must not claim
        // an open port.
        ClosePort();
        showMessage(portErrorText(e));
        return;
    }
    m1.OpenedPort = chosenPort();
}

bool PortHandlers::ProbePort(int16_t port)
{
    try {
        comm.setCommPort(port);
        comm.setPortOpen(true);
        comm.setPortOpen(false);
        return true;
    } catch (const CommError &e) {
        showMessage(portErrorText(e));
        return false;
    }
}

void PortHandlers::OpenPort(int16_t port)
{
    comm.setCommPort(port);
    // The output buffer size and the input mode have no counterpart here:
    // Output hands every byte on at once and Input always yields bytes.
    comm.setInBufferSize(1024);
    comm.setInputLen(0);
    comm.setInBufferCount(0);
    comm.setSThreshold(1);
    comm.setRThreshold(1);
    comm.setSettings(m1.PortSettings);
    comm.setPortOpen(true);
}

void PortHandlers::MSComm1_OnComm()
{
    if (comm.CommEvent() != CommEvents::Receive)
        return;
    const QByteArray bytes = comm.Input();
    // Whole bytes only, and none once the cap is reached: a flood between two
    // requests must not grow memory without bound.
    const qsizetype room = qMax<qsizetype>(0, (RecvHexCap - vars.RecvHex.size()) / 3);
    vars.RecvHex += hexText(bytes.left(room));
}
