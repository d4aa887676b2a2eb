// The window's command line, read before any window or display exists.

#include "app/core/commandline.h"
#include "state/version.h"

#include <gtest/gtest.h>

namespace
{

struct Case {
    const char *name;
    QStringList args;
    QString display, wayland, platform;
    std::optional<int> status;
    const char *textStart; // what the text must start with, if it ends the program
};

class WindowCommandLineTest : public testing::TestWithParam<Case>
{
};

TEST_P(WindowCommandLineTest, Answers)
{
    const Case &c = GetParam();
    const WindowCommandLine got = readWindowCommandLine(c.args, c.display, c.wayland, c.platform);
    EXPECT_EQ(got.exitStatus, c.status);
    if (c.status)
        EXPECT_TRUE(got.text.startsWith(QString::fromUtf8(c.textStart))) << got.text.toStdString();
    else
        EXPECT_TRUE(got.text.isEmpty());
}

const QString X = QStringLiteral(":0");
const QString None;

INSTANTIATE_TEST_SUITE_P(
    , WindowCommandLineTest,
    testing::Values(
        // Help and version answer with or without a display, wherever they stand.
        Case{"help", {"--help"}, None, None, None, 0, "Usage: quorvel [OPTION]..."},
        Case{"shortHelp", {"-h"}, X, None, None, 0, "Usage: quorvel"},
        Case{"version", {"--version"}, None, None, None, 0, "quorvel " QUORVEL_VERSION "\n"},
        Case{"versionAfterQtOption",
             {"-style", "fusion", "--version"},
             X,
             None,
             None,
             0,
             "quorvel " QUORVEL_VERSION},
        // A display of any kind, or a platform chosen, starts the window.
        Case{"x11", {}, X, None, None, std::nullopt, ""},
        Case{"wayland", {}, None, QStringLiteral("wayland-0"), None, std::nullopt, ""},
        Case{"platformFromEnvironment",
             {},
             None,
             None,
             QStringLiteral("offscreen"),
             std::nullopt,
             ""},
        Case{"platformOption", {"-platform", "offscreen"}, None, None, None, std::nullopt, ""},
        Case{"platformOptionTwoDashes",
             {"--platform=offscreen"},
             None,
             None,
             None,
             std::nullopt,
             ""},
        Case{"qtOptionsPassThrough", {"-reverse"}, X, None, None, std::nullopt, ""},
        // Nothing to show it on: a message, not Qt's abort.
        Case{"noDisplay", {}, None, None, None, 1, "quorvel: no display"},
        Case{"noDisplayOtherOption", {"-reverse"}, None, None, None, 1, "quorvel: no display"}),
    [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

} // namespace
