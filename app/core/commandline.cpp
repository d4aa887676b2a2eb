/*
 * Decides from the arguments and three environment values whether the program ends before a window
 * exists, and with what text. The answer is either an exit status with its text or an empty
 * result, which lets start-up go on. Nothing here reads the environment, prints or exits: the
 * values come in as parameters and the caller acts on the result.
 */
#include "app/core/commandline.h"

#include "state/version.h"

QString windowHelpText()
{
    // The 500 ms named in the text is also the interval buildControls gives Timer2; change both
    // together.
    return QStringLiteral(
        "Usage: quorvel [OPTION]...\n"
        "Reads a DC meter module on a serial line: open the port, start acquisition,\n"
        "and the window shows voltage, current and power every 500 ms and can record\n"
        "every reading into an .xlsx workbook.\n"
        "\n"
        "  -h, --help          show this help and exit\n"
        "      --version       show the version and exit\n"
        "  -platform NAME      the Qt platform to show the window on: xcb (X11),\n"
        "                      wayland, offscreen (default: the desktop's)\n"
        "Qt's other standard options (-style, -reverse, -qwindowgeometry) work too.\n"
        "\n"
        "Files: com.txt in the folder it is started in (line 1 the port number,\n"
        "line 2 the baud rate); the ports folder $XDG_CONFIG_HOME/quorvel/ports\n"
        "(~/.config/quorvel/ports) maps COMn to devices; workbooks go into the\n"
        "program's folder, or the documents folder where that is not writable.\n"
        "\n"
        "Exit status: 0 when the window was closed (also by SIGTERM, SIGINT or\n"
        "SIGHUP, after saving an open recording), 1 when there is no display.\n"
        "\n"
        "Example: QT_QPA_PLATFORM=offscreen quorvel   (no window shown)\n");
}

WindowCommandLine readWindowCommandLine(const QStringList &args, const QString &display,
                                        const QString &waylandDisplay, const QString &qpaPlatform)
{
    // Only whether a platform is named matters here. The name itself is not checked, so an unknown
    // one is left for Qt to report.
    bool platformGiven = !qpaPlatform.isEmpty();
    // The whole list is scanned before the display is looked at, so `-reverse --help` without a
    // display still gives the help with status 0. Of several such options the first one is
    // answered.
    for (const QString &arg : args) {
        if (arg == QLatin1String("-h") || arg == QLatin1String("--help"))
            return {0, windowHelpText()};
        // QUORVEL_VERSION has to be a string literal, since it is joined to its neighbours at
        // compile time.
        if (arg == QLatin1String("--version"))
            return {0, QStringLiteral("quorvel " QUORVEL_VERSION "\n")};
        // Qt takes its options with one dash or two.
        if (arg == QLatin1String("-platform") || arg == QLatin1String("--platform") ||
            arg.startsWith(QLatin1String("-platform=")) ||
            arg.startsWith(QLatin1String("--platform=")))
            platformGiven = true;
    }
    // Without any display Qt's default platform (xcb) aborts with a core dump;
    // say what is missing instead.
    if (!platformGiven && display.isEmpty() && waylandDisplay.isEmpty())
        return {1, QStringLiteral(
                       "quorvel: no display to show the window on: neither DISPLAY nor "
                       "WAYLAND_DISPLAY is set.\n"
                       "Start it from a desktop session, over 'ssh -X', under 'xvfb-run quorvel', "
                       "or with QT_QPA_PLATFORM=offscreen to run without showing the window.\n")};
    return {};
}
