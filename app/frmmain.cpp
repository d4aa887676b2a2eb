#include "app/frmmain.h"
#include "app/core/settingsfile.h"
#include "app/look/look.h"
#include "app/messagebox.h"
#include "app/textbox/textbox.h"
#include "app/widgets.h"
#include "protocol/pollhandlers.h"
#include "recording/recorder.h"
#include "serial/line/mscomm.h"
#include "serial/portcombo.h"
#include "serial/porthandlers.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QPushButton>

frmmain::frmmain(QWidget *parent) : frmmain(ShowMessage, parent) {}

frmmain::frmmain(MessageFn message, QWidget *parent)
    : QWidget(parent), m_message(std::move(message))
{
    buildControls();
    connectHandlers();
    Form_Load();
}

// The handlers go before the state and the controls they reference: the
// recorder still applies the outcomes of its last saves as it goes.
frmmain::~frmmain()
{
    delete poll;
    poll = nullptr;
    delete port;
    port = nullptr;
    delete recorder;
    recorder = nullptr;
}

QString frmmain::settingsPath()
{
    return QDir::current().filePath(QStringLiteral("com.txt"));
}

void frmmain::connectHandlers()
{
    const MessageFn message = m_message;

    recorder = new Recorder(RecorderUi{Command1, Command2, {m_aiShow[0], m_aiShow[1], m_aiShow[2]}},
                            vars, message, this);
    port = new PortHandlers(PortUi{Combo1, Combo2, Combo3, Combo4, Combo5, Command1,
                                   [this](const QColor &c) { Shape1->setFillColor(c); }},
                            m1, vars, *MSComm1, message, this);
    poll = new PollHandlers(
        PollUi{Command_OK1,
               Command_OK3,
               Command1,
               Command2,
               m_comboAddr[0],
               m_comboAddr[2],
               m_text1[0],
               Text2,
               Message_Show,
               {m_aiShow[0], m_aiShow[1], m_aiShow[2]},
               Timer1,
               Timer2},
        vars, *MSComm1, message, [this] { recorder->AppendRow(); }, this);
    connect(Label9, &ClickLabel::clicked, this, &frmmain::Label9_Click);
}

void frmmain::Form_Load()
{
    const PortSettingsFile file = readPortSettings(settingsPath());
    vars.AppPath = QCoreApplication::applicationDirPath();
    Combo1->setEditText(QStringLiteral("COM") + file.portLine);
    Combo2->setEditText(file.baudLine);
    Combo3->setEditText(QStringLiteral("无校验"));
    Combo4->setEditText(QStringLiteral("8"));
    Combo5->setEditText(QStringLiteral("1"));

    // Selecting raises Combo1's Click at once, which sets CurrentPort.
    if (const auto p = portIndexFromLine(file.portLine))
        Combo1->setCurrentIndex(*p);
    else
        Combo1->setEditText(QString());

    // "1" to "254" at list positions 0 to 253, each list in one insertion.
    QStringList addresses;
    addresses.reserve(254);
    for (int i = 0; i <= 253; ++i)
        addresses << QString::number(i + 1);
    m_comboAddr[0]->insertItems(0, addresses);
    m_comboAddr[2]->insertItems(0, addresses);
    m_comboAddr[0]->setEditText(QStringLiteral("1"));
    m_comboAddr[2]->setEditText(QStringLiteral("1"));
    vars.RecordFlag = QStringLiteral("0");
    // Once the window is up: rebuilding workbooks takes a while and ends with
    // a message box.
    QMetaObject::invokeMethod(recorder, &Recorder::RecoverJournals, Qt::QueuedConnection);
}

void frmmain::Form_QueryUnload()
{
    // A settings file that cannot be written must not keep the window open
    // or keep a recording from being saved.
    writePortSettings(settingsPath(), listPosition(Combo1) + 1, Combo2->currentText());
    if (vars.RecordFlag == QLatin1String("1"))
        recorder->SaveWorkbook();
    // Shown here and now: the window is about to go, so a queued message
    // would never be seen.
    const QString unsaved = recorder->finishSaves();
    if (!unsaved.isEmpty())
        m_message(unsaved);
}

void frmmain::Label9_Click()
{
    // Hands the address to the desktop; nothing here waits for the browser.
    QDesktopServices::openUrl(MakerUrl);
}

void frmmain::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    if (!m_readingFontSettled)
        QMetaObject::invokeMethod(this, &frmmain::settleReadingFont, Qt::QueuedConnection);
}

void frmmain::closeEvent(QCloseEvent *event)
{
    if (!m_unloaded) {
        m_unloaded = true;
        Form_QueryUnload();
    }
    event->accept();
}
