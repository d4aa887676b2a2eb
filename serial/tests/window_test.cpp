// The port through the real window: open, close, change of port, and an
// unplugged adapter while acquisition runs.
#include "frmmain.h"
#include "mscomm.h"
#include "testsupport.h"
#include "widgets.h"
#include "windowrig.h"

#include <QComboBox>
#include <QFileInfo>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>

using namespace testsupport;

namespace
{

class WindowPortTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rig.enter());
        PortsFolder::clear();
        PortsFolder::link(1, pty1.slavePath());
        PortsFolder::link(2, pty2.slavePath());
        rig.open();
    }
    void TearDown() override
    {
        w.reset();
        PortsFolder::clear();
    }

    void expectClosed()
    {
        EXPECT_EQ(w->Command1->text(), Caption::PortClosed);
        EXPECT_EQ(w->Shape1->fillColor(), Black);
        EXPECT_EQ(w->m1.OpenedPort, 0);
        EXPECT_FALSE(w->MSComm1->portOpen());
    }
    void expectOpen(int16_t number, const Pty &pty)
    {
        EXPECT_EQ(w->Command1->text(), Caption::PortOpen);
        EXPECT_EQ(w->Shape1->fillColor(), Green);
        EXPECT_EQ(w->m1.OpenedPort, number);
        EXPECT_EQ(w->MSComm1->devicePath(), QFileInfo(pty.slavePath()).canonicalFilePath());
    }

    WindowRig rig;
    Pty pty1, pty2;
    QStringList &messages = rig.messages;
    std::unique_ptr<frmmain> &w = rig.w;
};

TEST_F(WindowPortTest, OpenCloseReopenAndChangeOfPort)
{
    EXPECT_EQ(w->m1.CurrentPort, 1);
    expectClosed();

    w->Command1->click();
    expectOpen(1, pty1);
    EXPECT_EQ(w->m1.PortSettings, QStringLiteral("9600,N,8,1"));
    w->Command1->click();
    expectClosed();
    w->Command1->click();
    expectOpen(1, pty1);

    w->Combo1->setCurrentIndex(1);
    expectClosed();
    EXPECT_EQ(w->m1.CurrentPort, 2);
    w->Command1->click();
    expectOpen(2, pty2);

    pty2.write(QByteArray("\x01\x03", 2));
    ASSERT_TRUE(waitUntil([&] { return w->vars.RecvHex == QStringLiteral("01 03 "); }));
    EXPECT_TRUE(messages.isEmpty()) << messages.join(' ').toStdString();
}

TEST_F(WindowPortTest, UnplugWhilePollingShowsThePortClosed)
{
    w->Command1->click();
    expectOpen(1, pty1);
    w->Command_OK3->click();
    ASSERT_TRUE(w->Timer2->isActive());

    const double cpuBefore = cpuSeconds();
    QDeadlineTimer second(1000);
    pty1.closeMaster();
    ASSERT_TRUE(waitUntil([&] { return w->Command1->text() == Caption::PortClosed; }));
    expectClosed();
    // The next tick refuses as for a closed port and stops polling.
    ASSERT_TRUE(waitUntil([&] { return !w->Timer2->isActive(); }));
    EXPECT_EQ(messages, QStringList{Msg::OpenPortFirst});
    runEventsFor(qMax<qint64>(second.remainingTime(), 0));
    EXPECT_LT(cpuSeconds() - cpuBefore, 0.3);

    // Back again, without restarting the tool.
    Pty replugged;
    PortsFolder::link(1, replugged.slavePath());
    w->Command1->click();
    expectOpen(1, replugged);
}

} // namespace
