// The port of an unattended run over the line seam and a made-up port list:
// which device each open takes, and what it says when the name has come to
// name another one.
#include "serial/core/deviceaccess.h"
#include "serial/core/tests/scratchports.h"
#include "serial/line/pinnedport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <gtest/gtest.h>

namespace
{

// Opens whatever it is given and remembers it.
class FakeLine : public SerialLine
{
public:
    Outcome open(const QString &device, const LineSettings &) override
    {
        if (m_open)
            return {Failure::InUse, device};
        m_open = true;
        opened << device;
        return {};
    }
    Outcome reconfigure(const LineSettings &) override { return {}; }
    void close() override { m_open = false; }
    bool isOpen() const override { return m_open; }
    void setInputLimit(qint64) override {}
    bool write(const QByteArray &) override { return m_open; }
    QByteArray read(qint64) override { return {}; }
    qint64 bytesWaiting() const override { return 0; }
    void clearInput() override {}

    QStringList opened;

private:
    bool m_open = false;
};

class PinnedPortTest : public ScratchPortsTest
{
protected:
    DetectedPort port(const QString &name, const QString &serial = {})
    {
        return {name, device(name), "desc " + name, serial, 0x1a86, 0x7523};
    }
    void link(const QString &at, const QString &target)
    {
        QFile::remove(at);
        ASSERT_TRUE(QFile::link(target, at));
    }
    PinnedPort pinned(const QString &given)
    {
        return PinnedPort(m_line, given, PortCounting::AdaptersOnly, [this] { return m_scan; });
    }
    // Loses the line and tries again, as the logger does every 3 s.
    SerialLine::Outcome again(PinnedPort &p, QString *notice)
    {
        m_line.close();
        notice->clear();
        return p.open({}, notice);
    }

    FakeLine m_line;
};

// The simulator's link goes and an on-board UART stays: the run waits for
// its own device instead of polling the UART.
TEST_F(PinnedPortTest, LinkGoneNothingElseIsOpened)
{
    link(m_scan.portsFolder + "/COM1", device("pts7"));
    m_scan.detected = {port("ttyS0")};
    PinnedPort p = pinned("COM1");
    QString notice;
    ASSERT_TRUE(p.open({}, &notice).ok());
    EXPECT_EQ(m_line.opened, QStringList{device("pts7")});

    QFile::remove(m_scan.portsFolder + "/COM1");
    const auto lost = again(p, &notice);
    EXPECT_EQ(lost.failure, SerialLine::Failure::NoDevice);
    EXPECT_TRUE(notice.isEmpty()) << notice.toStdString();

    // An adapter plugged meanwhile is what COM1 counts now: said once, not
    // opened.
    m_scan.detected << port("ttyUSB0");
    EXPECT_FALSE(again(p, &notice).ok());
    EXPECT_TRUE(notice.contains("COM1 now names " + device("ttyUSB0"))) << notice.toStdString();
    EXPECT_TRUE(notice.contains("waiting for " + m_scan.portsFolder + "/COM1"))
        << notice.toStdString();
    EXPECT_FALSE(again(p, &notice).ok());
    EXPECT_TRUE(notice.isEmpty()) << notice.toStdString();

    // The link back, to a new terminal: that is the run's port.
    link(m_scan.portsFolder + "/COM1", device("pts9"));
    ASSERT_TRUE(again(p, &notice).ok());
    EXPECT_EQ(m_line.opened, (QStringList{device("pts7"), device("pts9")}));
    EXPECT_EQ(p.device(), device("pts9"));
}

// COM1 counted to an adapter: after replugging, that adapter again, under
// whatever tty name it comes back; another adapter in its place is said once.
TEST_F(PinnedPortTest, CountedAdapterFollowedByItsLastingName)
{
    struct Case {
        const char *what;
        bool byId;   // udev gives lasting names; without it the serial number serves
        bool byPath; // the device's path given instead of COM1
    };
    for (const Case c :
         {Case{"by-id name", true, false}, Case{"serial number", false, false},
          Case{"path, by-id name", true, true}, Case{"path, serial number", false, true}}) {
        SCOPED_TRACE(c.what);
        const QString given = c.byPath ? device("ttyUSB0") : QStringLiteral("COM1");
        QDir(m_scan.byIdFolder).removeRecursively();
        QDir().mkpath(m_scan.byIdFolder);
        m_line.opened.clear();
        m_line.close();
        m_scan.detected = {port("ttyUSB0", "A1"), port("ttyS0")};
        if (c.byId)
            link(m_scan.byIdFolder + "/usb-A1", device("ttyUSB0"));
        PinnedPort p = pinned(given);
        QString notice;
        ASSERT_TRUE(p.open({}, &notice).ok());
        EXPECT_TRUE(p.startText().contains(c.byId ? "usb-A1" : "serial number A1"))
            << p.startText().toStdString();

        // Unplugged; another adapter takes ttyUSB0.
        m_scan.detected = {port("ttyUSB0", "B2"), port("ttyS0")};
        if (c.byId) {
            QFile::remove(m_scan.byIdFolder + "/usb-A1");
            link(m_scan.byIdFolder + "/usb-B2", device("ttyUSB0"));
        }
        EXPECT_EQ(again(p, &notice).failure, SerialLine::Failure::NoDevice);
        EXPECT_TRUE(notice.startsWith(given + " now names " + device("ttyUSB0")))
            << notice.toStdString();
        EXPECT_TRUE(notice.contains(c.byId ? "usb-B2" : "serial number B2"))
            << notice.toStdString();
        EXPECT_EQ(again(p, &notice).failure, SerialLine::Failure::NoDevice);
        EXPECT_TRUE(notice.isEmpty());

        // The run's adapter back as ttyUSB1.
        m_scan.detected << port("ttyUSB1", "A1");
        if (c.byId)
            link(m_scan.byIdFolder + "/usb-A1", device("ttyUSB1"));
        ASSERT_TRUE(again(p, &notice).ok());
        EXPECT_EQ(m_line.opened, (QStringList{device("ttyUSB0"), device("ttyUSB1")}));
    }
}

// One adapter, however the port is spelled, is one adapter: the key a bench
// is known by does not follow the spelling.
TEST_F(PinnedPortTest, AdapterIdentityIgnoresTheSpelling)
{
    m_scan.detected = {port("ttyUSB0", "A1")};
    link(m_scan.byIdFolder + "/usb-A1", device("ttyUSB0"));
    link(m_scan.portsFolder + "/COM7", device("ttyUSB0"));
    const QString userLink = m_scan.portsFolder + "/../bench-port";
    link(userLink, device("ttyUSB0"));
    const QString expected = m_scan.byIdFolder + "/usb-A1";
    for (const QString &given : {QStringLiteral("COM1"), QStringLiteral("COM7"), device("ttyUSB0"),
                                 m_scan.byIdFolder + "/usb-A1", userLink}) {
        SCOPED_TRACE(given.toStdString());
        m_line.close();
        PinnedPort p = pinned(given);
        QString notice;
        ASSERT_TRUE(p.open({}, &notice).ok());
        EXPECT_EQ(QFileInfo(p.adapter().key).absoluteFilePath(),
                  QFileInfo(expected).absoluteFilePath());
    }
    // Without a lasting name or a serial number (a terminal), a link of the
    // ports folder is the one name that stays; both of its spellings agree.
    m_scan.detected.clear();
    QFile::remove(m_scan.byIdFolder + "/usb-A1");
    link(m_scan.portsFolder + "/COM7", device("pts3"));
    QString keys[2];
    int i = 0;
    for (const QString &given : {QStringLiteral("COM7"), m_scan.portsFolder + "/COM7"}) {
        m_line.close();
        PinnedPort p = pinned(given);
        QString notice;
        ASSERT_TRUE(p.open({}, &notice).ok());
        keys[i++] = QFileInfo(p.adapter().key).absoluteFilePath();
    }
    EXPECT_EQ(keys[0], keys[1]);
}

// At start, COMn by counting never takes an on-board UART; by path it does.
TEST_F(PinnedPortTest, StartOnABoxWithoutAdapter)
{
    m_scan.detected = {port("ttyS0"), port("ttyAMA0")};
    PinnedPort byNumber = pinned("COM1");
    QString notice;
    const auto refused = byNumber.open({}, &notice);
    EXPECT_EQ(refused.failure, SerialLine::Failure::NoDevice);
    EXPECT_TRUE(m_line.opened.isEmpty());
    EXPECT_EQ(byNumber.failureText(refused),
              "cannot open COM1: no such device; is the adapter plugged in?");

    PinnedPort byPath = pinned(device("ttyS0"));
    ASSERT_TRUE(byPath.open({}, &notice).ok());
    EXPECT_EQ(m_line.opened, QStringList{device("ttyS0")});
}

TEST(OpenFailureText, EachKindItsOwnLine)
{
    using F = SerialLine::Failure;
    const struct {
        SerialLine::Outcome outcome;
        const char *says;
    } cases[] = {
        {{F::NoDevice, "/dev/ttyUSB0: No such file"}, "no such device; is the adapter plugged in?"},
        {{F::InUse, "/dev/ttyUSB0: busy"}, "it is in use by another program"},
        {{F::Permission, "permission denied: x"}, "permission denied: x"},
        {{F::LineRefused, "/dev/ttyUSB0: bad baud"}, "the line settings were refused: bad baud"},
        {{F::Other, "/dev/ttyUSB0: Input/output error"}, "Input/output error"},
    };
    for (const auto &c : cases) {
        // The words alone, as the port listing gives them, and the log's line.
        EXPECT_EQ(openFailureWords("/dev/ttyUSB0", c.outcome), c.says);
        EXPECT_EQ(openFailureText("COM1", "/dev/ttyUSB0", c.outcome),
                  "cannot open COM1 (/dev/ttyUSB0): " + QString::fromUtf8(c.says));
    }
    // Without a device the detail stays whole.
    EXPECT_EQ(openFailureWords({}, {F::Other, "/dev/ttyUSB0: Input/output error"}),
              "/dev/ttyUSB0: Input/output error");
    EXPECT_EQ(openFailureText("COM1", "/dev/ttyUSB0", {}), QString());
    EXPECT_EQ(openFailureText("/dev/pts/3", "/dev/pts/3", {F::InUse, {}}),
              "cannot open /dev/pts/3: it is in use by another program");
}

// What stands in the way is named: the group to join where a group may use
// the device, the owner where only the owner may, the policy for EPERM.
TEST(AccessObstacle, NamesWhatReallyStandsInTheWay)
{
    const struct {
        const char *what;
        int error;
        std::optional<DeviceRights> rights;
        QStringList says, never;
    } cases[] = {
        {"adapter of the dialout group",
         EACCES,
         DeviceRights{"root", "dialout", 0020660},
         {"/dev/x is crw-rw---- root:dialout", "sudo usermod -aG dialout $USER", "log in again"},
         {"policy"}},
        {"a terminal of root:tty",
         EACCES,
         DeviceRights{"root", "tty", 0020620},
         {"/dev/x is crw--w---- root:tty", "only its owner root"},
         {"dialout", "usermod"}},
        {"another group", EACCES, DeviceRights{"root", "uucp", 0020660}, {"-aG uucp"}, {"dialout"}},
        {"a device policy",
         EPERM,
         DeviceRights{"root", "dialout", 0020660},
         {"operation not permitted", "device policy", "DeviceAllow=/dev/x rw"},
         {"usermod", "crw"}},
        {"nothing known", EACCES, std::nullopt, {"permission denied"}, {"dialout"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString text = accessObstacle("/dev/x", c.error, c.rights);
        for (const QString &s : c.says)
            EXPECT_TRUE(text.contains(s)) << text.toStdString();
        for (const QString &s : c.never)
            EXPECT_FALSE(text.contains(s)) << text.toStdString();
    }
    EXPECT_EQ(modeText(0020600), "crw-------");
    EXPECT_EQ(modeText(0100644), "-rw-r--r--");
}

} // namespace
