/*
 * Runs MSComm against a pseudo-terminal whose slave side is linked as port 1, while the test plays
 * the far end. The cases cover opening and closing, settings, the error number for each kind of
 * failure, exclusive use, notifications and the loss of the device. Each test gets its own
 * terminal and component, but the ports folder is shared, so it is emptied before and after.
 */
#include "serial/line/mscomm.h"
#include "serial/line/tests/testsupport.h"

#include <QFileInfo>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace testsupport;

namespace
{

class MSCommTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PortsFolder::clear();
        PortsFolder::link(1, pty.slavePath());
        comm.setCommPort(1);
    }
    void TearDown() override { PortsFolder::clear(); }

    // Opens and returns the error number, 0 on success.
    int openError()
    {
        try {
            comm.setPortOpen(true);
            return 0;
        } catch (const CommError &e) {
            return e.number;
        }
    }

    // Declared before `comm` so that it is destroyed after it: the component goes while its device
    // still exists.
    Pty pty;
    MSComm comm;
};

TEST_F(MSCommTest, OpensClosesAndReopensTheLinkedDevice)
{
    // The second round fails if closing leaves the device held or the component in a state that
    // blocks another open.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(openError(), 0);
        EXPECT_TRUE(comm.portOpen());
        // The component reports the device behind the link, so the expected path is resolved in
        // the same way.
        EXPECT_EQ(comm.devicePath(), QFileInfo(pty.slavePath()).canonicalFilePath());
        comm.setPortOpen(false);
        EXPECT_FALSE(comm.portOpen());
        EXPECT_TRUE(comm.devicePath().isEmpty());
    }
}

TEST_F(MSCommTest, SettingsReachTheLine)
{
    struct Case {
        const char *settings;
        speed_t speed;
        tcflag_t size;
        bool parity, odd, twoStop; // a pseudo-terminal keeps 8 bits without parity
    };
    const Case cases[] = {
        {"9600,N,8,1", B9600, CS8, false, false, false},
        {"4800,N,8,2", B4800, CS8, false, false, true},
        {"115200,N,8,1", B115200, CS8, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings);
        comm.setSettings(QString::fromLatin1(c.settings));
        ASSERT_EQ(openError(), 0);
        // Read while the port is open, from the terminal itself, so the check does not rely on
        // what the component says about its settings.
        const termios t = pty.attributes();
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ(t.c_cflag & CSIZE, c.size);
        EXPECT_EQ((t.c_cflag & PARENB) != 0, c.parity);
        EXPECT_EQ((t.c_cflag & PARODD) != 0, c.odd);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStop);
        // Closing here makes the next case's text go through an open; on an open port setSettings
        // would apply it at once.
        comm.setPortOpen(false);
    }
}

TEST_F(MSCommTest, OpenFailuresComeInDistinctKinds)
{
    PortsFolder::link(4, pty.slavePath() + QStringLiteral("-gone"));
    struct Case {
        const char *what;
        int16_t port;
        const char *settings;
        int accessErrno;
        int expected;
    };
    // The first three fail while the port number is resolved, the next three on the text itself
    // ("96OO" has letters O for zeros). "9600,E,7,1" is well formed, but a pseudo-terminal keeps 8
    // bits without parity. The last two differ only in the errno of the access check.
    const Case cases[] = {
        {"port 0", 0, "9600,N,8,1", 0, CommError::NoSuchPort},
        {"dangling link", 4, "9600,N,8,1", 0, CommError::NoSuchPort},
        {"beyond every detected port", 30000, "9600,N,8,1", 0, CommError::NoSuchPort},
        {"rate not a number", 1, "96OO,N,8,1", 0, CommError::SettingsRejected},
        {"no parity letter", 1, "9600,,8,1", 0, CommError::SettingsRejected},
        {"empty settings", 1, "", 0, CommError::SettingsRejected},
        {"parameters the line refuses", 1, "9600,E,7,1", 0, CommError::SettingsRejected},
        {"no right to the device", 1, "9600,N,8,1", EACCES, CommError::Other},
        {"device gone before the open", 1, "9600,N,8,1", ENOENT, CommError::NoSuchPort},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Allowed only because every earlier case left the port closed; on an open port this
        // throws.
        comm.setCommPort(c.port);
        comm.setSettings(QString::fromLatin1(c.settings));
        // Stands in for the system's answer, so the result does not depend on the user running the
        // test; 0 lets the open go on.
        comm.setAccessCheck([&](const QString &) { return c.accessErrno; });
        EXPECT_EQ(openError(), c.expected);
        EXPECT_FALSE(comm.portOpen());
        if (c.expected == CommError::SettingsRejected) {
            // A rejected text does not stay behind to fail the next probe.
            EXPECT_EQ(comm.settings(), QStringLiteral("9600,N,8,1"));
        }
    }
    // The same ports open once the cause is gone.
    comm.setAccessCheck({});
    comm.setSettings(QStringLiteral("9600,N,8,1"));
    comm.setCommPort(1);
    EXPECT_EQ(openError(), 0);
}

TEST_F(MSCommTest, APortInUseHereOrElsewhereIsAlreadyOpen)
{
    ASSERT_EQ(openError(), 0);
    EXPECT_EQ(openError(), CommError::PortAlreadyOpen);
    // The throw also leaves the port number at 1, which the opens further down rely on.
    EXPECT_THROW(comm.setCommPort(2), CommError);
    EXPECT_TRUE(comm.portOpen());
    comm.setPortOpen(false);

    {
        // Our own port had to be closed first, or the other holder could not get the device. The
        // block ends its hold before the next open.
        HeldPort other(pty.slavePath());
        ASSERT_TRUE(other.holds()) << other.line().toStdString();
        EXPECT_EQ(openError(), CommError::PortAlreadyOpen);
        EXPECT_FALSE(comm.portOpen());
    }
    // This instance holds it against others the same way.
    ASSERT_EQ(openError(), 0);
    HeldPort other(pty.slavePath());
    EXPECT_FALSE(other.holds());
}

TEST_F(MSCommTest, ReceiveAndSendNotifications)
{
    comm.setRThreshold(1);
    comm.setSThreshold(1);
    QList<int16_t> codes;
    QByteArray received;
    // Input() is called inside the handler and its result appended, since a reply may arrive in
    // several pieces with one notification each.
    QObject::connect(&comm, &MSComm::OnComm, [&] {
        codes.append(comm.CommEvent());
        if (comm.CommEvent() == CommEvents::Receive)
            received += comm.Input();
    });
    ASSERT_EQ(openError(), 0);

    // The length is given because the frame contains zero bytes; without it the array would end
    // after the first two.
    const QByteArray frame("\x01\x03\x00\x00\x00\x05\x85\xC9", 8);
    comm.Output(frame);
    QByteArray atFarEnd;
    // Arrival at the far end and the Send notification are separate events in no fixed order, so
    // the wait goes on until both have happened.
    ASSERT_TRUE(waitUntil([&] {
        atFarEnd += pty.readAvailable();
        return atFarEnd.size() >= frame.size() && codes.contains(CommEvents::Send);
    }));
    EXPECT_EQ(atFarEnd, frame);

    const QByteArray reply("\x01\x03\x0A\x00\xFF\x10", 6);
    pty.write(reply);
    ASSERT_TRUE(waitUntil([&] { return received.size() >= reply.size(); }));
    EXPECT_EQ(received, reply);
    EXPECT_TRUE(codes.contains(CommEvents::Receive));

    // On a closed port the two directions differ: Input() quietly yields nothing, while Output()
    // throws.
    comm.setPortOpen(false);
    EXPECT_TRUE(comm.Input().isEmpty());
    try {
        comm.Output(frame);
        ADD_FAILURE() << "Output on a closed port must fail";
    } catch (const CommError &e) {
        EXPECT_EQ(e.number, CommError::PortNotOpen);
    }
}

TEST_F(MSCommTest, VanishedDeviceIsReportedOnceAndCanBeReopened)
{
    QSignalSpy lost(&comm, &MSComm::portLost);
    ASSERT_EQ(openError(), 0);
    // Closing the master side hangs up the slave, which is how an unplugged adapter is imitated.
    pty.closeMaster();
    ASSERT_TRUE(waitUntil([&] { return lost.count() > 0; }));
    EXPECT_FALSE(comm.portOpen());
    // Keeps events running after the first signal, so that a repeated portLost would still be
    // counted.
    runEventsFor(200);
    EXPECT_EQ(lost.count(), 1);

    // The adapter comes back as another device behind the same port.
    Pty replugged;
    // Only the link changes. The component still has port 1 and resolves it anew at the next open,
    // so it reaches the new terminal without another setCommPort.
    PortsFolder::link(1, replugged.slavePath());
    ASSERT_EQ(openError(), 0);
    replugged.write("A");
    // The count is polled because this test connects no OnComm handler.
    ASSERT_TRUE(waitUntil([&] { return comm.inBufferCount() == 1; }));
    EXPECT_EQ(comm.Input(), QByteArray("A"));
}

} // namespace
