#include "app/core/commandline.h"
#include "app/frmmain.h"
#include "app/termination.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>

int main(int argc, char *argv[])
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const auto env = [](const char *name) { return QString::fromLocal8Bit(std::getenv(name)); };
    const WindowCommandLine command =
        readWindowCommandLine(args, env("DISPLAY"), env("WAYLAND_DISPLAY"), env("QT_QPA_PLATFORM"));
    if (command.exitStatus) {
        std::fputs(command.text.toLocal8Bit().constData(), *command.exitStatus ? stderr : stdout);
        return *command.exitStatus;
    }

    // Each poll repaints two small boxes twice; through X shared memory every such
    // paint first waits for the server to let go of the image, a wake-up of its own,
    // which costs more than sending the few kilobytes over the socket. Qt reads the
    // variable once, when it connects; the programs the window opens do not inherit it.
    const bool noShmChosen = qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM");
    if (!noShmChosen)
        qputenv("QT_XCB_NO_MITSHM", "1");
    QApplication app(argc, argv);
    if (!noShmChosen)
        qunsetenv("QT_XCB_NO_MITSHM");
    frmmain window;
    closeOnTerminationSignals(&window);
    window.show();
    return app.exec();
}
