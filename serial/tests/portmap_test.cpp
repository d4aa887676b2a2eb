/*
 * Checks how detected serial devices are ordered, how a port number becomes a device, and how a
 * device is described. The detected lists are built in memory and the folder entries are links in
 * a temporary directory, so the results don't depend on the machine's hardware.
 */
#include "serial/portmap.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace
{

QStringList names(const QList<DetectedPort> &ports)
{
    QStringList out;
    for (const DetectedPort &p : ports)
        out << p.name;
    return out;
}

// Location and description both derive from the name: ttyS0 gives "/dev/ttyS0" and "desc ttyS0",
// the texts the ResolvePort cases expect.
QList<DetectedPort> ports(const QStringList &names)
{
    QList<DetectedPort> out;
    for (const QString &n : names)
        out.append({n, QStringLiteral("/dev/") + n, QStringLiteral("desc ") + n});
    return out;
}

TEST(PortOrder, UsbThenAcmThenOthersEachByNumber)
{
    struct Case {
        QStringList detected, expected;
    };
    // Numbers compare as values: ttyUSB2 comes before ttyUSB10, which a plain text sort would
    // reverse.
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
    // Opening for writing creates the file, so the COM3 link has an existing target while COM4 has
    // none.
    QFile f(device);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    ASSERT_TRUE(QFile::link(device, folder + "/COM3"));
    ASSERT_TRUE(QFile::link(scratch.filePath("gone"), folder + "/COM4"));

    const auto detected = ports({"ttyS0", "ttyACM0", "ttyUSB0"});
    // A detected device reached through a link keeps its description.
    auto withUsb = detected;
    // Index 2 is ttyUSB0, as this list is still in detection order.
    withUsb[2].systemLocation = device;
    withUsb[2].description = "FT232R USB UART";

    struct Case {
        const char *what;
        int port;
        QList<DetectedPort> detected;
        std::optional<PortDevice> expected;
    };
    // Ports count from 1 in the sorted order, so port 1 is ttyUSB0 although it was detected last.
    // By position port 3 would be ttyS0, but the COM3 entry is consulted first.
    const Case cases[] = {
        {"first detected is the USB adapter", 1, detected,
         PortDevice{"/dev/ttyUSB0", "desc ttyUSB0"}},
        {"second detected", 2, detected, PortDevice{"/dev/ttyACM0", "desc ttyACM0"}},
        {"link wins over the third detected", 3, detected,
         PortDevice{device, QDir::toNativeSeparators(folder + "/COM3")}},
        {"link to a detected device", 3, withUsb, PortDevice{device, "FT232R USB UART"}},
        {"dangling link is a missing port", 4, detected, std::nullopt},
        {"beyond the detected ports", 5, detected, std::nullopt},
        {"nothing detected", 1, {}, std::nullopt},
        {"port 0", 0, detected, std::nullopt},
        {"negative port", -1, detected, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(resolvePort(c.port, folder, c.detected), c.expected);
    }
}

TEST(PortTooltip, DevicePathDashDescription)
{
    // The dash belongs to the description: with an empty one only the path remains.
    EXPECT_EQ(portDescription(PortDevice{"/dev/ttyUSB0", "FT232R USB UART"}),
              QStringLiteral("/dev/ttyUSB0 — FT232R USB UART"));
    EXPECT_EQ(portDescription(PortDevice{"/dev/ttyS0", ""}), QStringLiteral("/dev/ttyS0"));
}

} // namespace
