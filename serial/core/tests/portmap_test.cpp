/*
 * Checks how port numbers, paths and links come to name a device, and how that device is found
 * again later. The plain tests feed made-up port lists to the ordering, resolving and parsing
 * functions, with temporary folders holding the COMn links. The fixture tests fill a PortScan,
 * pass it to namePort, locatePort or listedPorts, and compare the identities and texts that come
 * back. Empty files stand in for the devices that links point to, so links resolve on disk without
 * any hardware.
 */
#include "serial/core/tests/scratchports.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace
{

// Cuts the ports down to their names, so a failed comparison prints just the order.
QStringList names(const QList<DetectedPort> &ports)
{
    QStringList out;
    for (const DetectedPort &p : ports)
        out << p.name;
    return out;
}

// Builds ports with no serial number and zero ids. The /dev paths need not exist, because the
// tests that use them compare them as text.
QList<DetectedPort> ports(const QStringList &names)
{
    QList<DetectedPort> out;
    for (const QString &n : names)
        out.append({n, QStringLiteral("/dev/") + n, QStringLiteral("desc ") + n, {}, 0, 0});
    return out;
}

TEST(PortOrder, UsbThenAcmThenOthersEachByNumber)
{
    struct Case {
        QStringList detected, expected;
    };
    // Numbers are compared as numbers: a plain text sort would put ttyUSB10 before ttyUSB2. The
    // third row shows that all the remaining ports form one group, running ttyAMA0, ttyS2, ttyS10.
    const Case cases[] = {
        {{"ttyS0", "ttyACM0", "ttyUSB0"}, {"ttyUSB0", "ttyACM0", "ttyS0"}},
        {{"ttyUSB10", "ttyUSB2", "ttyUSB1"}, {"ttyUSB1", "ttyUSB2", "ttyUSB10"}},
        {{"ttyS10", "ttyS2", "ttyACM1", "ttyAMA0", "ttyACM0"},
         {"ttyACM0", "ttyACM1", "ttyAMA0", "ttyS2", "ttyS10"}},
        {{}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.detected.join(' ').toStdString());
        EXPECT_EQ(names(orderedPorts(ports(c.detected))), c.expected);
    }
}

TEST(ResolvePort, FolderEntryThenNthDetectedThenNothing)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString folder = scratch.filePath("ports");
    QDir().mkpath(folder);
    // A device stand-in with a link to it, and a link to nowhere.
    const QString device = scratch.filePath("ttyFake3");
    QFile f(device);
    // Opening for writing creates the file. Without it the link COM3 would dangle just as COM4
    // does.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    ASSERT_TRUE(QFile::link(device, folder + "/COM3"));
    ASSERT_TRUE(QFile::link(scratch.filePath("gone"), folder + "/COM4"));

    // The adapter is listed last on purpose: port 1 can give ttyUSB0 only if resolvePort orders
    // the list itself.
    const auto detected = ports({"ttyS0", "ttyACM0", "ttyUSB0"});
    // A detected device reached through a link keeps its description.
    auto withUsb = detected;
    // Index 2 is ttyUSB0 in this unsorted list. Giving it the path of the link's target makes COM3
    // lead to a device that is also detected.
    withUsb[2].systemLocation = device;
    withUsb[2].description = "FT232R USB UART";

    struct Case {
        const char *what;
        int port;
        QList<DetectedPort> detected;
        std::optional<PortDevice> expected;
    };
    // By counting, port 3 would be /dev/ttyS0, the last after ttyUSB0 and ttyACM0; the entry COM3
    // wins and leaves `counted` at 0. As no detected port has that target's path, the link's own
    // path serves as the description, until withUsb supplies a real one.
    const Case cases[] = {
        {"first detected is the USB adapter", 1, detected,
         PortDevice{"/dev/ttyUSB0", "desc ttyUSB0", 1}},
        {"second detected", 2, detected, PortDevice{"/dev/ttyACM0", "desc ttyACM0", 2}},
        {"link wins over the third detected", 3, detected,
         PortDevice{device, QDir::toNativeSeparators(folder + "/COM3"), 0}},
        {"link to a detected device", 3, withUsb, PortDevice{device, "FT232R USB UART", 0}},
        {"dangling link is a missing port", 4, detected, std::nullopt},
        {"beyond the detected ports", 5, detected, std::nullopt},
        {"nothing detected", 1, {}, std::nullopt},
        {"port 0", 0, detected, std::nullopt},
        {"negative port", -1, detected, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The counting argument is left out, so these rows also hold the default, EveryPort. The
        // defaulted == compares path, description and `counted` together.
        EXPECT_EQ(resolvePort(c.port, folder, c.detected), c.expected);
    }
}

// The window counts every port, the logger USB adapters only: an on-board
// UART is the logger's only when named by path or by a link.
TEST(ResolvePort, CountingIsTheOneDifference)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString folder = scratch.filePath("ports");
    QDir().mkpath(folder);
    // A stand-in for an on-board UART, linked.
    const QString uart = scratch.filePath("ttyS1");
    QFile f(uart);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    ASSERT_TRUE(QFile::link(uart, folder + "/COM4"));

    struct Case {
        const char *what;
        QStringList detected;
        int port;
        PortCounting counting;
        std::optional<QString> expected;
    };
    // The number is a position in the ordered list, not the digit in the device name: with ttyUSB3
    // and ttyACM0 present, port 2 is ttyACM0. The rows ask for ports 1 to 3 only, so the COM4 link
    // never answers for them.
    const Case cases[] = {
        {"window: the UART after the adapter",
         {"ttyS0", "ttyUSB0"},
         2,
         PortCounting::EveryPort,
         "/dev/ttyS0"},
        {"logger: no UART by counting",
         {"ttyS0", "ttyUSB0"},
         3,
         PortCounting::AdaptersOnly,
         std::nullopt},
        {"logger: no adapter, no port",
         {"ttyS0", "ttyAMA0"},
         1,
         PortCounting::AdaptersOnly,
         std::nullopt},
        {"window: the UART as COM1",
         {"ttyS0", "ttyAMA0"},
         1,
         PortCounting::EveryPort,
         "/dev/ttyAMA0"},
        {"logger: USB, then ACM",
         {"ttyACM0", "ttyS0", "ttyUSB3"},
         2,
         PortCounting::AdaptersOnly,
         "/dev/ttyACM0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto found = resolvePort(c.port, folder, ports(c.detected), c.counting);
        EXPECT_EQ(found ? std::optional<QString>(found->path) : std::nullopt, c.expected);
    }
    // A link names the UART for both.
    for (PortCounting counting : {PortCounting::EveryPort, PortCounting::AdaptersOnly}) {
        // With nothing detected, only the folder's entry can supply the answer. The result is
        // compared with the canonical path, since the temporary folder may itself lie behind a
        // link.
        const auto linked = resolvePort(4, folder, {}, counting);
        ASSERT_TRUE(linked.has_value());
        EXPECT_EQ(linked->path, QFileInfo(uart).canonicalFilePath());
    }
}

TEST(ParseComPort, OneReadingForEveryProgram)
{
    // Refusing COM01 leaves each port number a single spelling. The last row ends in a full-width
    // digit one, which Unicode classes as a digit but which must not be read as 1.
    const struct {
        const char *text;
        std::optional<int> port;
    } cases[] = {
        {"COM1", 1},   {"COM9", 9},          {"COM10", 10}, {"COM999", 999}, {"COM0", {}},
        {"COM01", {}}, {"COM1000", {}},      {"com1", {}},  {"COM", {}},     {"COM1x", {}},
        {" COM1", {}}, {"/dev/ttyUSB0", {}}, {"COM-1", {}}, {"COM１", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseComPort(QString::fromUtf8(c.text)), c.port);
    }
}

// Adds to the scratch folders a maker of detected adapters and a by-id link that can be moved,
// which is how these tests act out replugging.
class PortIdentityTest : public ScratchPortsTest
{
protected:
    DetectedPort detected(const QString &name, const QString &serial = {})
    {
        return {name, device(name), "desc " + name, serial, 0x0403, 0x6001};
    }
    // QFile::link does not overwrite an existing name, so the old link goes first. A second call
    // with the same name therefore moves the adapter to another device. The return type must stay
    // void for ASSERT_TRUE to compile.
    void byId(const QString &name, const QString &target)
    {
        QFile::remove(m_scan.byIdFolder + '/' + name);
        ASSERT_TRUE(QFile::link(target, m_scan.byIdFolder + '/' + name));
    }
};

TEST_F(PortIdentityTest, LinkThenUsbSerialThenPath)
{
    const QString usb0 = device("ttyUSB0");
    byId("usb-FTDI_A", usb0);
    // Each adapter reaches a different kind of identity: ttyUSB0 has a by-id link, ttyUSB1 has
    // only a serial number, and ttyUSB2 has neither and falls back to its path.
    m_scan.detected = {detected("ttyUSB0"), detected("ttyUSB1", "B77"), detected("ttyUSB2")};
    ASSERT_TRUE(QFile::link(usb0, m_scan.portsFolder + "/COM5"));
    const QString given = m_scratch.filePath("mylink");
    ASSERT_TRUE(QFile::link(device("ttyUSB2"), given));

    using K = PortIdentity::Kind;
    // COM1 and COM5 name the same device but keep different identities: the counted one takes the
    // by-id link, while the pinned one stays with its ports-folder entry. Likewise a link the user
    // named is kept as it was given, though its target alone would give a Path identity.
    const struct {
        QString given;
        PortIdentity identity;
        QString device;
    } cases[] = {
        {"COM1", {K::Link, m_scan.byIdFolder + "/usb-FTDI_A"}, usb0},
        {"COM2", {K::Usb, "0403:6001:B77"}, device("ttyUSB1")},
        {"COM3", {K::Path, device("ttyUSB2")}, device("ttyUSB2")},
        {"COM5", {K::Link, m_scan.portsFolder + "/COM5"}, usb0},
        {usb0, {K::Link, m_scan.byIdFolder + "/usb-FTDI_A"}, usb0},
        {given, {K::Link, given}, device("ttyUSB2")},
        {device("ttyUSB2"), {K::Path, device("ttyUSB2")}, device("ttyUSB2")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given.toStdString());
        const auto named = namePort(c.given, PortCounting::AdaptersOnly, m_scan);
        ASSERT_TRUE(named.has_value());
        EXPECT_EQ(named->identity, c.identity) << named->identity.key.toStdString();
        EXPECT_EQ(named->device.path, c.device);
        // The round trip: while the scan is unchanged, an identity must lead back to the device it
        // was taken from.
        EXPECT_EQ(locatePort(named->identity, m_scan), c.device);
    }
    // Three adapters are detected and the folder has no COM4, so neither way of naming applies.
    // The next path fails because no file ttyUSB9 was ever created.
    EXPECT_FALSE(namePort("COM4", PortCounting::AdaptersOnly, m_scan).has_value());
    EXPECT_FALSE(namePort(m_scratch.filePath("ttyUSB9"), PortCounting::AdaptersOnly, m_scan));

    // Replugged: the adapter is found by what lasts, wherever it is now.
    m_scan.detected = {detected("ttyUSB0"), detected("ttyUSB4", "B77")};
    // ttyUSB3 is not in the detected list, so the link has to be followed on disk. The adapter
    // with serial number B77 is instead searched for in the list, where it has moved from ttyUSB1
    // to ttyUSB4.
    byId("usb-FTDI_A", device("ttyUSB3"));
    EXPECT_EQ(locatePort({K::Link, m_scan.byIdFolder + "/usb-FTDI_A"}, m_scan), device("ttyUSB3"));
    EXPECT_EQ(locatePort({K::Usb, "0403:6001:B77"}, m_scan), device("ttyUSB4"));
    // The file ttyUSB3 still exists, but with the link gone the identity must find nothing rather
    // than fall back to the device last seen.
    QFile::remove(m_scan.byIdFolder + "/usb-FTDI_A");
    EXPECT_TRUE(locatePort({K::Link, m_scan.byIdFolder + "/usb-FTDI_A"}, m_scan).isEmpty());
    m_scan.detected.clear();
    EXPECT_TRUE(locatePort({K::Usb, "0403:6001:B77"}, m_scan).isEmpty());
}

TEST_F(PortIdentityTest, StartTextSaysTheRule)
{
    m_scan.detected = {detected("ttyUSB0")};
    byId("usb-FTDI_A", device("ttyUSB0"));
    // ttyS0 is not among the detected ports and would not be counted for the logger anyway, so
    // COM2 can only come from this link.
    ASSERT_TRUE(QFile::link(device("ttyS0"), m_scan.portsFolder + "/COM2"));
    const auto counted = namePort("COM1", PortCounting::AdaptersOnly, m_scan);
    ASSERT_TRUE(counted);
    const QString text = namedPortText("COM1", *counted, PortCounting::AdaptersOnly);
    // Only the telling parts are looked for, so the wording between them can change without
    // breaking the test.
    for (const char *part : {"desc ttyUSB0", "1st USB adapter", "ttyUSB*, then ttyACM*",
                             "never an on-board UART", "held to", "usb-FTDI_A"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(part))) << text.toStdString();
    const auto linked = namePort("COM2", PortCounting::AdaptersOnly, m_scan);
    ASSERT_TRUE(linked);
    const QString linkText = namedPortText("COM2", *linked, PortCounting::AdaptersOnly);
    EXPECT_TRUE(linkText.startsWith(device("ttyS0"))) << linkText.toStdString();
    EXPECT_TRUE(linkText.contains("ports-folder link " + m_scan.portsFolder + "/COM2"))
        << linkText.toStdString();
}

TEST(PortTooltip, DevicePathDashDescription)
{
    EXPECT_EQ(portDescription(PortDevice{"/dev/ttyUSB0", "FT232R USB UART", 1}),
              QStringLiteral("/dev/ttyUSB0 — FT232R USB UART"));
    EXPECT_EQ(portDescription(PortDevice{"/dev/ttyS0", "", 1}), QStringLiteral("/dev/ttyS0"));
}

} // namespace

// --list-ports over made-up ports: each with every COMn that names it in
// either program's counting, its by-id and by-path links, its USB identity,
// and why it cannot be opened.
TEST_F(PortIdentityTest, ListingNamesEachPortEveryWay)
{
    // SetUp leaves byPathFolder empty, so it must be set and created here before links can go into
    // it.
    m_scan.byPathFolder = m_scratch.filePath("by-path");
    QDir().mkpath(m_scan.byPathFolder);
    byId("usb-FTDI_FT232R_A10KXYZ-if00-port0", device("ttyUSB0"));
    ASSERT_TRUE(QFile::link(device("ttyUSB0"),
                            m_scan.byPathFolder + "/pci-0000:00:14.0-usb-0:2:1.0-port0"));
    ASSERT_TRUE(
        QFile::link(device("ttyACM0"), m_scan.byPathFolder + "/pci-0000:00:14.0-usb-0:3:1.0"));
    // A ports-folder entry pins COM7 to the second adapter.
    ASSERT_TRUE(QFile::link(device("ttyUSB1"), m_scan.portsFolder + "/COM7"));
    // Zero ids and an empty description make the on-board port's entry a single line, with no dash
    // and no USB line.
    DetectedPort onBoard{"ttyS0", device("ttyS0"), {}, {}, 0, 0};
    DetectedPort acm{"ttyACM0", device("ttyACM0"), "USB CDC", {}, 0x2341, 0x0043};
    // Listed out of order, so the expected COM1 to COM4 prove that listedPorts sorts. ttyUSB1 is
    // the second adapter by counting and is also pinned by the COM7 link, hence {2, 7} in both
    // programs.
    m_scan.detected = {onBoard, detected("ttyUSB1"), acm, detected("ttyUSB0", "A10KXYZ")};

    const QList<ListedPort> listed = listedPorts(m_scan);
    // This must stop the test on a wrong size: the loop below indexes `expected` by the position
    // in `listed`, and the last check reads listed[3].
    ASSERT_EQ(listed.size(), 4);
    const struct {
        QString name;
        QList<int> window, logger;
        QStringList lines;
    } expected[] = {
        {"ttyUSB0",
         {1},
         {1},
         {"COM1 (window and logger): " + device("ttyUSB0") + " — desc ttyUSB0",
          "    by-id:   " + m_scan.byIdFolder + "/usb-FTDI_FT232R_A10KXYZ-if00-port0",
          "    by-path: " + m_scan.byPathFolder + "/pci-0000:00:14.0-usb-0:2:1.0-port0",
          "    USB:     vendor 0403, product 6001, serial number A10KXYZ"}},
        {"ttyUSB1",
         {2, 7},
         {2, 7},
         {"COM2, COM7 (window and logger): " + device("ttyUSB1") + " — desc ttyUSB1",
          "    USB:     vendor 0403, product 6001, no serial number"}},
        {"ttyACM0",
         {3},
         {3},
         {"COM3 (window and logger): " + device("ttyACM0") + " — USB CDC",
          "    by-path: " + m_scan.byPathFolder + "/pci-0000:00:14.0-usb-0:3:1.0",
          "    USB:     vendor 2341, product 0043, no serial number"}},
        // The logger never counts an on-board port.
        {"ttyS0",
         {4},
         {},
         {"COM4 (window; the logger reaches it by its path only): " + device("ttyS0")}},
    };
    for (qsizetype i = 0; i < listed.size(); ++i) {
        const auto &e = expected[i];
        SCOPED_TRACE(e.name.toStdString());
        EXPECT_EQ(listed[i].port.name, e.name);
        EXPECT_EQ(listed[i].windowPorts, e.window);
        EXPECT_EQ(listed[i].loggerPorts, e.logger);
        // An empty problem must add no line, because the whole list of lines is compared. The ids
        // are expected as four hex digits, so 0x0043 appears as 0043.
        EXPECT_EQ(listedPortLines(listed[i], {}), e.lines);
    }
    // listed[3] is ttyS0. The problem has to come after everything else the port lists, hence
    // back().
    EXPECT_EQ(listedPortLines(listed[3], "it is in use by another program").back(),
              "    cannot be opened: it is in use by another program");
}
