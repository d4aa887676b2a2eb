/*
 * Pins down how the port settings file is read, turned into a list position and written. Three
 * tests run tables through functions that work on text alone; the last two also use files in a
 * temporary folder, which QTemporaryDir removes again, so the com.txt of the working directory is
 * not touched. In the tables, the input streamed after each expectation names the row that failed.
 */
#include "app/core/settingsfile.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// "1 2" gives 12 because blanks are skipped even between digits, "1e" drops its dangling exponent,
// and "1e999" gives 0 because it does not fit a double.
TEST(LeadingNumber, ReadsTheWayTheFileAlwaysWas)
{
    struct Case {
        const char *text;
        double value;
    } cases[] = {
        {"3", 3},   {" 3", 3},    {"3x", 3},      {"1 2", 12}, {"", 0},
        {"abc", 0}, {"-2", -2},   {"2.5", 2.5},   {"1e1", 10}, {"1e", 1},
        {"+4", 4},  {"\t7\r", 7}, {"9.9.9", 9.9}, {"x3", 0},   {"1e999", 0},
    };
    for (const auto &c : cases)
        EXPECT_DOUBLE_EQ(leadingNumber(QString::fromLatin1(c.text)), c.value) << c.text;
}

TEST(PortIndexFromLine, RoundsHalfToEvenAndKeepsToNinePorts)
{
    struct Case {
        const char *line;
        int index; // -1: nothing selected
    } cases[] = {
        {"1", 0},   {"3", 2},   {"9", 8},   {"0", -1}, {"10", -1},   {"-5", -1},       {"1.5", 0},
        {"2.5", 2}, {"3.5", 2}, {"1.4", 0}, {"", -1},  {"junk", -1}, {"99999999", -1},
    };
    for (const auto &c : cases) {
        const auto p = portIndexFromLine(QString::fromLatin1(c.line));
        EXPECT_EQ(p ? int(*p) : -1, c.index) << c.line;
    }
}

// A missing second line gives 9600, but one that is there and empty stays empty: compare "3\r\n"
// with "5\r\n\r\n".
TEST(PortSettingsFile, ParsesOnlyTheFirstTwoLines)
{
    struct Case {
        QByteArray content;
        QString port, baud;
    } cases[] = {
        {"3\r\n9600\r\n", "3", "9600"},
        {"3\n115200\n", "3", "115200"},
        {"3\r\n", "3", "9600"},
        {"3", "3", "9600"},
        {"", "", "9600"},
        {"5\r\n\r\n", "5", ""},
        {"2\r\n4800\r\nextra\r\nlines\r\n", "2", "4800"},
        {"7\r\n14400\r\n", "7", "14400"},
    };
    for (const auto &c : cases) {
        const PortSettingsFile f = parsePortSettings(c.content);
        EXPECT_EQ(f.portLine, c.port) << c.content.toStdString();
        EXPECT_EQ(f.baudLine, c.baud) << c.content.toStdString();
    }
}

TEST(PortSettingsFile, HugeOrMissingFilesAreHarmless)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("com.txt");
    EXPECT_FALSE(readPortSettings(path).existed);
    EXPECT_EQ(readPortSettings(path).baudLine, "9600");

    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(64 * 1024 * 1024, '\0')); // one endless binary "line"
    f.close();
    const PortSettingsFile big = readPortSettings(path);
    EXPECT_TRUE(big.existed);
    EXPECT_FALSE(portIndexFromLine(big.portLine).has_value());
    EXPECT_EQ(big.baudLine, "9600");
}

TEST(PortSettingsFile, WritesTwoCrLfLinesAndReportsFailure)
{
    EXPECT_EQ(formatPortSettings(3, "9600"), QByteArray("3\r\n9600\r\n"));
    EXPECT_EQ(formatPortSettings(0, ""), QByteArray("0\r\n\r\n"));

    QTemporaryDir dir;
    const QString path = dir.filePath("com.txt");
    ASSERT_TRUE(writePortSettings(path, 5, "115200"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("5\r\n115200\r\n"));
    // Missing folders are not created; the write fails instead.
    EXPECT_FALSE(writePortSettings(dir.filePath("no/such/folder/com.txt"), 1, "9600"));
}
