#include "serial/core/portmap.h"
#include "serial/line/mscomm.h"
#include "serial/line/tests/testsupport.h"
#include "serial/portcombo.h"
#include "serial/porthandlers.h"

#include <QComboBox>
#include <QFileInfo>
#include <QPushButton>
#include <QWidget>
#include <gtest/gtest.h>
#include <memory>

using namespace testsupport;

namespace
{

// The port controls as the window sets them up after start-up at 9600 baud.
class PortHandlersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PortsFolder::clear();
        PortsFolder::link(1, pty1.slavePath());
        PortsFolder::link(2, pty2.slavePath());
        PortsFolder::link(9, pty1.slavePath() + QStringLiteral("-gone"));

        Combo1 = new QComboBox(&window);
        for (int i = 1; i <= 9; ++i)
            Combo1->addItem(QStringLiteral("COM%1").arg(i));
        Combo1->setCurrentIndex(-1);
        Combo2 = combo({"4800", "9600", "115200"}, "9600");
        Combo3 = combo({"无校验", "奇校验", "偶校验"}, "无校验");
        Combo4 = combo({"8", "7", "6"}, "8");
        Combo5 = combo({"1", "2"}, "1");
        Command1 = new QPushButton(Caption::PortClosed, &window);
        port = std::make_unique<PortHandlers>(
            PortUi{Combo1, Combo2, Combo3, Combo4, Combo5, Command1,
                   [this](const QColor &c) { shape = c; }},
            m1, vars, comm, [this](const QString &text) { messages << text; });
        Combo1->setCurrentIndex(0); // start-up selects the stored port
    }
    void TearDown() override { PortsFolder::clear(); }

    QComboBox *combo(const QStringList &items, const QString &text)
    {
        auto *box = new QComboBox(&window);
        box->setEditable(true);
        box->addItems(items);
        box->setEditText(text);
        box->setEnabled(false);
        return box;
    }

    void expectClosed()
    {
        EXPECT_EQ(Command1->text(), Caption::PortClosed);
        EXPECT_EQ(shape, Black);
        EXPECT_EQ(m1.OpenedPort, 0);
        EXPECT_FALSE(comm.portOpen());
    }
    void expectOpen(int16_t number, const Pty &pty)
    {
        EXPECT_EQ(Command1->text(), Caption::PortOpen);
        EXPECT_EQ(shape, Green);
        EXPECT_EQ(m1.OpenedPort, number);
        EXPECT_TRUE(comm.portOpen());
        EXPECT_EQ(comm.devicePath(), QFileInfo(pty.slavePath()).canonicalFilePath());
    }

    // Bytes from the far end, taken in by the receive handler.
    void receive(Pty &pty, const QByteArray &bytes)
    {
        const qint64 before = comm.receivedCount();
        pty.write(bytes);
        ASSERT_TRUE(waitUntil([&] { return comm.receivedCount() == before + bytes.size(); }));
    }

    Pty pty1, pty2;
    QWidget window;
    QComboBox *Combo1, *Combo2, *Combo3, *Combo4, *Combo5;
    QPushButton *Command1;
    QColor shape = Black;
    QStringList messages;
    Module1 m1;
    FormVars vars;
    MSComm comm;
    std::unique_ptr<PortHandlers> port;
};

TEST_F(PortHandlersTest, OpenCloseAndReopen)
{
    EXPECT_EQ(m1.CurrentPort, 1);
    for (int round = 0; round < 2; ++round) {
        Command1->click();
        expectOpen(1, pty1);
        EXPECT_EQ(m1.PortSettings, QStringLiteral("9600,N,8,1"));
        EXPECT_EQ(m1.ParityLetter, QStringLiteral("N"));
        Command1->click();
        expectClosed();
    }
    EXPECT_TRUE(messages.isEmpty()) << messages.join(' ').toStdString();
}

TEST_F(PortHandlersTest, ChoosingPortsAndBaudRate)
{
    Command1->click();
    expectOpen(1, pty1);

    Combo1->setCurrentIndex(0); // the same port: nothing happens
    expectOpen(1, pty1);

    Combo1->setCurrentIndex(1); // another port closes the open one
    expectClosed();
    EXPECT_EQ(m1.CurrentPort, 2);

    Command1->click();
    expectOpen(2, pty2);
    emit Combo2->activated(2); // a baud-rate click closes it too
    expectClosed();
    EXPECT_EQ(m1.CurrentPort, 2);

    emit Combo2->activated(2); // and does nothing while closed
    expectClosed();
    Combo1->setCurrentIndex(0); // another port while closed only changes the choice
    expectClosed();
    EXPECT_EQ(m1.CurrentPort, 1);
    EXPECT_TRUE(messages.isEmpty()) << messages.join(' ').toStdString();
}

TEST_F(PortHandlersTest, ProbeNamesWhyAPortCannotBeUsed)
{
    struct Case {
        const char *what;
        int index;
        int accessErrno;
        bool hold;
        QString message;
    };
    const Case cases[] = {
        {"no entry selected: port 0", -1, 0, false, Msg::NoSuchPort},
        {"link to a device that is gone", 8, 0, false, Msg::NoSuchPort},
        {"held by another program", 0, 0, true, Msg::PortInUse},
        {"user not in the device's group", 0, EACCES, false, Msg::OtherError},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Combo1->setCurrentIndex(c.index);
        comm.setAccessCheck([&](const QString &) { return c.accessErrno; });
        std::unique_ptr<HeldPort> other;
        if (c.hold) {
            other = std::make_unique<HeldPort>(pty1.slavePath());
            ASSERT_TRUE(other->holds()) << other->line().toStdString();
        }
        messages.clear();
        m1.PortSettings.clear();
        m1.ParityLetter.clear();
        Command1->click();
        EXPECT_EQ(messages, QStringList{c.message});
        expectClosed();
        EXPECT_TRUE(m1.PortSettings.isEmpty());
        EXPECT_TRUE(m1.ParityLetter.isEmpty());
    }
}

TEST_F(PortHandlersTest, FailedOpenAfterAGoodProbeLeavesThePortClosed)
{
    std::unique_ptr<HeldPort> other;
    struct Case {
        const char *what;
        const char *baud;
        // Runs at the second access check, which is the open after the probe.
        std::function<int()> atOpen;
        QString message;
    };
    const Case cases[] = {
        {"rate the line cannot use", "96OO", [] { return 0; }, Msg::BadParameter},
        {"taken by another program in between", "9600",
         [&] {
             other = std::make_unique<HeldPort>(pty1.slavePath());
             return other->holds() ? 0 : EIO;
         },
         Msg::PortInUse},
        {"any other failure", "9600", [] { return EACCES; }, Msg::OtherError},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int checks = 0;
        comm.setAccessCheck([&](const QString &) { return ++checks == 2 ? c.atOpen() : 0; });
        Combo2->setEditText(QString::fromLatin1(c.baud));
        messages.clear();
        Command1->click();
        EXPECT_EQ(messages, QStringList{c.message});
        expectClosed();
        other.reset();
    }

    // An unusable rate gives the same message at the next click, and a good
    // one opens the port.
    comm.setAccessCheck({});
    Combo2->setEditText(QStringLiteral("96OO"));
    messages.clear();
    Command1->click();
    Command1->click();
    EXPECT_EQ(messages, (QStringList{Msg::BadParameter, Msg::BadParameter}));
    expectClosed();
    Combo2->setEditText(QStringLiteral("9600"));
    Command1->click();
    expectOpen(1, pty1);
}

TEST_F(PortHandlersTest, ParityLetterFollowsTheParityList)
{
    struct Case {
        const char *parity;
        const char *letter;
        const char *settings;
    };
    // In order: with no letter yet the settings text has an empty field, and a
    // text outside the list keeps the letter before it.
    const Case cases[] = {
        {"其它", "", "9600,,8,1"},     {"奇校验", "O", "9600,O,8,1"}, {"其它", "O", "9600,O,8,1"},
        {"偶校验", "E", "9600,E,8,1"}, {"无校验", "N", "9600,N,8,1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.parity);
        // A pseudo-terminal half-takes some parities and then refuses them at
        // the next open; start each probe from plain settings.
        comm.setSettings(QStringLiteral("9600,N,8,1"));
        Combo3->setEditText(QString::fromUtf8(c.parity));
        messages.clear();
        Command1->click();
        EXPECT_EQ(m1.ParityLetter, QString::fromLatin1(c.letter));
        EXPECT_EQ(m1.PortSettings, QString::fromLatin1(c.settings));
        if (!*c.letter) {
            EXPECT_EQ(messages, QStringList{Msg::BadParameter});
        }
        // Whether a pseudo-terminal takes a parity is its own affair; the
        // caption says which it did.
        EXPECT_EQ(comm.portOpen(), Command1->text() == Caption::PortOpen);
        if (comm.portOpen())
            Command1->click();
        expectClosed();
    }
    // 8 bits without parity always opens.
    Command1->click();
    expectOpen(1, pty1);
}

TEST_F(PortHandlersTest, ReceivedBytesBecomeHexText)
{
    Command1->click();
    expectOpen(1, pty1);

    receive(pty1, QByteArray("\x00\x0F\x10\xFF", 4));
    EXPECT_EQ(vars.RecvHex, QStringLiteral("00 0F 10 FF "));

    // A reply in pieces gives the same text as in one piece.
    const QByteArray reply = QByteArray::fromHex("01030A0D05000003E8000000009A5B0000000000FF");
    vars.RecvHex.clear();
    receive(pty1, reply);
    const QString whole = vars.RecvHex;
    EXPECT_EQ(whole.size(), 63);
    vars.RecvHex.clear();
    for (qsizetype at = 0; at < reply.size(); at += 5)
        receive(pty1, reply.mid(at, 5));
    EXPECT_EQ(vars.RecvHex, whole);

    // Bytes outside an exchange stay until a request empties the text.
    receive(pty1, QByteArray("\x7E", 1));
    EXPECT_EQ(vars.RecvHex, whole + QStringLiteral("7E "));

    // Other notifications read nothing.
    bool sendNotified = false;
    QObject::connect(&comm, &MSComm::OnComm,
                     [&] { sendNotified |= comm.CommEvent() == CommEvents::Send; });
    comm.Output(QByteArray("\x01", 1));
    ASSERT_TRUE(waitUntil([&] { return sendNotified; }));
    EXPECT_EQ(vars.RecvHex, whole + QStringLiteral("7E "));
}

TEST_F(PortHandlersTest, ReceivedTextIsCapped)
{
    Command1->click();
    expectOpen(1, pty1);

    // A flood fills the text to the cap with whole bytes only, and the port
    // keeps being drained.
    vars.RecvHex = QStringLiteral("AB");
    receive(pty1, QByteArray(1100, '\x55'));
    EXPECT_EQ(vars.RecvHex.size(), 3071);
    EXPECT_TRUE(vars.RecvHex.endsWith(QStringLiteral("55 ")));
    receive(pty1, QByteArray(10, '\x66'));
    EXPECT_EQ(vars.RecvHex.size(), 3071);

    vars.RecvHex.clear();
    receive(pty1, QByteArray(1100, '\x55'));
    EXPECT_EQ(vars.RecvHex.size(), RecvHexCap);
    receive(pty1, QByteArray("\x66", 1));
    EXPECT_EQ(vars.RecvHex.size(), RecvHexCap);
    EXPECT_FALSE(vars.RecvHex.contains(QStringLiteral("66")));

    // The next request empties it, and bytes are taken again.
    vars.RecvHex.clear();
    receive(pty1, QByteArray("\x66", 1));
    EXPECT_EQ(vars.RecvHex, QStringLiteral("66 "));
}

TEST_F(PortHandlersTest, UnplugClosesThePortQuietlyAndItOpensAgain)
{
    Command1->click();
    expectOpen(1, pty1);

    const double cpuBefore = cpuSeconds();
    QDeadlineTimer second(1000);
    pty1.closeMaster();
    ASSERT_TRUE(waitUntil([&] { return Command1->text() == Caption::PortClosed; }));
    expectClosed();
    runEventsFor(qMax<qint64>(second.remainingTime(), 0));
    EXPECT_LT(cpuSeconds() - cpuBefore, 0.3);
    EXPECT_TRUE(messages.isEmpty()) << messages.join(' ').toStdString();

    Pty replugged;
    PortsFolder::link(1, replugged.slavePath());
    Command1->click();
    expectOpen(1, replugged);
    receive(replugged, QByteArray("\x01", 1));
    EXPECT_EQ(vars.RecvHex, QStringLiteral("01 "));
}

TEST_F(PortHandlersTest, PortListTooltipsNameTheDevices)
{
    refreshPortTooltips(Combo1);
    EXPECT_EQ(Combo1->itemData(0, Qt::ToolTipRole).toString(), portTooltip(1));
    EXPECT_TRUE(
        Combo1->itemData(0, Qt::ToolTipRole)
            .toString()
            .startsWith(QFileInfo(pty1.slavePath()).canonicalFilePath() + QStringLiteral(" — ")));
    // The tooltip says how the number named the device.
    EXPECT_TRUE(Combo1->itemData(0, Qt::ToolTipRole).toString().endsWith("（端口文件夹中的链接）"));
    EXPECT_EQ(Combo1->itemData(8, Qt::ToolTipRole).toString(), Msg::NoSuchPort);
    EXPECT_EQ(Combo1->toolTip(), portTooltip(1));

    // Relinking shows at the next refresh.
    PortsFolder::link(1, pty2.slavePath());
    refreshPortTooltips(Combo1);
    EXPECT_TRUE(Combo1->itemData(0, Qt::ToolTipRole)
                    .toString()
                    .startsWith(QFileInfo(pty2.slavePath()).canonicalFilePath()));
}

} // namespace
