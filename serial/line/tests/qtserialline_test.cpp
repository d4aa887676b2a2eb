// The serial line over Qt Serial Port on real pseudo-terminals: one device
// is held once, whichever of its names opened it.
#include "serial/line/qtserialline.h"
#include "serial/line/systemline.h"
#include "serial/line/tests/testsupport.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::Pty;

namespace
{

TEST(QtSerialLineLock, OneDeviceUnderTwoNamesOpensOnce)
{
    Pty pty;
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString link = scratch.filePath("rs485");
    ASSERT_TRUE(QFile::link(pty.slavePath(), link));
    PortsFolder::link(1, link); // a link to a link
    const QString dotted =
        QStringLiteral("/dev/pts/../pts/") + QFileInfo(pty.slavePath()).fileName();
    ASSERT_TRUE(QFileInfo::exists(dotted));

    for (const QString &other : {link, PortsFolder::entry(1), dotted}) {
        SCOPED_TRACE(other.toStdString());
        QtSerialLine first;
        QtSerialLine second;
        ASSERT_TRUE(first.open(pty.slavePath(), LineSettings{}).ok());
        const SerialLine::Outcome refused = second.open(other, LineSettings{});
        EXPECT_EQ(refused.failure, SerialLine::Failure::InUse) << refused.detail.toStdString();
        EXPECT_FALSE(second.isOpen());
        // The holder's line is untouched by the refused open.
        pty.write("\x01\x03");
        EXPECT_TRUE(waitUntil([&] { return first.bytesWaiting() >= 2; }, 3000));
        EXPECT_EQ(first.read(0), QByteArray("\x01\x03"));
        // Released at close, under any name.
        first.close();
        EXPECT_TRUE(second.open(other, LineSettings{}).ok());
        EXPECT_EQ(first.open(pty.slavePath(), LineSettings{}).failure, SerialLine::Failure::InUse);
    }
    PortsFolder::clear();
}

TEST(QtSerialLineOpen, FailuresFromTheSystemToldApart)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    QtSerialLine line;
    const SerialLine::Outcome missing = line.open(scratch.filePath("ttyUSB9"), LineSettings{});
    EXPECT_EQ(missing.failure, SerialLine::Failure::NoDevice) << missing.detail.toStdString();
    // A file that is no terminal cannot take line settings.
    const QString plain = scratch.filePath("plain");
    QFile f(plain);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    EXPECT_FALSE(line.open(plain, LineSettings{}).ok());
    EXPECT_FALSE(line.isOpen());
}

// What the port listing says of a port it cannot open: busy, missing or
// forbidden, and nothing of one that opens.
TEST(QtSerialLineOpen, ProblemInAFewWords)
{
    Pty pty;
    EXPECT_EQ(openProblem(pty.slavePath()), QString());
    QtSerialLine holder;
    ASSERT_TRUE(holder.open(pty.slavePath(), LineSettings{}).ok());
    EXPECT_EQ(openProblem(pty.slavePath()), "it is in use by another program");
    holder.close();
    EXPECT_EQ(openProblem(pty.slavePath()), QString());
    QTemporaryDir scratch;
    EXPECT_TRUE(openProblem(scratch.filePath("ttyUSB9")).startsWith("no such device"));
    if (::geteuid() != 0) { // root passes the mode bits
        ASSERT_EQ(::chmod(QFile::encodeName(pty.slavePath()).constData(), 0), 0);
        const QString forbidden = openProblem(pty.slavePath());
        EXPECT_FALSE(forbidden.isEmpty());
        EXPECT_FALSE(forbidden.contains("in use")) << forbidden.toStdString();
        ::chmod(QFile::encodeName(pty.slavePath()).constData(), 0620);
    }
}

} // namespace
