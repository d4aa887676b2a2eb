#pragma once

#include "state/appstate.h"

#include <QWidget>
#include <array>

class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QTimer;
class TextBox;
class CircleShape;
class ClickLabel;
class MSComm;
class PortHandlers;
class PollHandlers;
class Recorder;

// The one window. Controls keep the names they are designed under; arrays are
// reached by index. Constructing the window runs its Load handler. Every
// message box of the window and its handlers goes through `message`.
class frmmain : public QWidget
{
    Q_OBJECT
public:
    explicit frmmain(QWidget *parent = nullptr);
    explicit frmmain(MessageFn message, QWidget *parent = nullptr);
    ~frmmain() override;

    QComboBox *Combo_Addr(int i) const { return m_comboAddr.at(i); }
    QLabel *AI_SHOW(int i) const { return m_aiShow.at(i); }
    QLabel *Label18(int i) const { return m_label18.at(i); }
    TextBox *Text1(int i) const { return m_text1.at(i); }
    QLabel *Label13(int i) const { return m_label13.at(i); }
    QLabel *Label17(int i) const { return m_label17.at(i); }

    QGroupBox *Frame1, *Frame2, *Frame7;
    QLabel *Label1, *Label2, *Label3, *Label4, *Label5, *Label6, *Label7, *Label8, *Label14;
    QLabel *Picture1;
    ClickLabel *Label9;
    QComboBox *Combo1, *Combo2, *Combo3, *Combo4, *Combo5;
    CircleShape *Shape1;
    QPushButton *Command1, *Command2, *Command_OK1, *Command_OK3;
    TextBox *Text2, *Message_Show;
    QTimer *Timer1, *Timer2;
    MSComm *MSComm1;

    Module1 m1;
    FormVars vars;

    PortHandlers *port = nullptr;
    PollHandlers *poll = nullptr;
    Recorder *recorder = nullptr;

    void Form_Load();
    // The value labels' font, in which every reading fits whole. The labels
    // are empty until the first reading, and the faces that font is chosen
    // from take a while to load, so it is settled once the window has been
    // painted for the first time rather than before it is shown.
    void settleReadingFont();
    bool readingFontSettled() const { return m_readingFontSettled; }
    void Form_QueryUnload();
    void Label9_Click();

    // Folder of the settings file: the working directory at each access.
    static QString settingsPath();

protected:
    void closeEvent(QCloseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void buildControls();
    void connectHandlers();

    std::array<QComboBox *, 3> m_comboAddr{};
    std::array<QLabel *, 3> m_aiShow{};
    std::array<QLabel *, 3> m_label18{};
    std::array<TextBox *, 1> m_text1{};
    std::array<QLabel *, 1> m_label13{};
    std::array<QLabel *, 1> m_label17{};
    MessageFn m_message;
    bool m_unloaded = false;
    bool m_readingFontSettled = false;
};
