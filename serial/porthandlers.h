#pragma once

#include "state/appstate.h"

#include <QColor>
#include <QObject>
#include <cstdint>
#include <functional>

class QComboBox;
class QPushButton;
class MSComm;
struct CommError;

// The one message for a failure of the comm component, at the probe and at
// the open alike.
QString portErrorText(const CommError &error);

// The window's controls that port selection works on.
struct PortUi {
    QComboBox *Combo1, *Combo2, *Combo3, *Combo4, *Combo5;
    QPushButton *Command1;
    std::function<void(const QColor &)> fillShape1;
};

// One full receive buffer of hex text; a reply of any accepted length fits.
inline constexpr qsizetype RecvHexCap = 3072;

// Choosing, probing, opening and closing the port, and collecting received
// bytes. The constructor connects Combo1 (currentIndexChanged), Combo2
// (activated), Command1 (clicked) and the comm component's notifications.
class PortHandlers : public QObject
{
    Q_OBJECT
public:
    PortHandlers(PortUi ui, Module1 &m1, FormVars &vars, MSComm &comm, MessageFn showMessage,
                 QObject *parent = nullptr);

    void Combo1_Click();
    void Combo2_Click();
    void Command1_Click();
    bool ProbePort(int16_t port);
    void OpenPort(int16_t port);
    void MSComm1_OnComm();

private:
    void ClosePort();
    int16_t chosenPort() const;

    PortUi ui;
    Module1 &m1;
    FormVars &vars;
    MSComm &comm;
    MessageFn showMessage;
};
