#pragma once

#include "state/appstate.h"
#include "state/textview.h"

#include <QObject>
#include <array>
#include <functional>

class MSComm;
class QComboBox;
class QLabel;
class QPushButton;
class QTimer;

// The window's controls that polling, the address change and the reply check
// work on.
struct PollUi {
    QPushButton *Command_OK1, *Command_OK3, *Command1, *Command2;
    QComboBox *Combo_Addr0, *Combo_Addr2;
    TextView *Text1_0, *Text2, *Message_Show;
    std::array<QLabel *, 3> AI_SHOW;
    QTimer *Timer1, *Timer2;
};

// The exchange with the module: start and stop, one poll per Timer2 tick, the
// address change, and the one look at the reply that Timer1 takes after each
// request. The constructor connects Command_OK3 and Command_OK1 (clicked) and
// Timer2 and Timer1 (timeout) to their handlers.
class PollHandlers : public QObject
{
    Q_OBJECT
public:
    PollHandlers(PollUi ui, FormVars &vars, MSComm &comm, MessageFn showMessage,
                 std::function<void()> appendRow, QObject *parent = nullptr);

    void Command_OK3_Click();
    void Timer2_Timer();
    void Command_OK1_Click();
    void Timer1_Timer();
    void ProcessReply();

private:
    enum class Refusal { None, PortClosed, NoAddress, BadAddress };
    // Steps shared by the poll and the address change, up to and including
    // the write; returns why the attempt was refused, if it was.
    Refusal sendRequest(QComboBox *addressBox, QByteArray (*frame)(uint8_t));
    // The tests and the write of sendRequest, with the boxes left to it.
    Refusal writeRequest(QComboBox *addressBox, QByteArray (*frame)(uint8_t));
    static QString refusalText(Refusal r, const QString &emptyBoxText);

    PollUi ui;
    FormVars &vars;
    MSComm &comm;
    MessageFn showMessage;
    std::function<void()> appendRow;
};
