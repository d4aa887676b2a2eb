#include "frmmain.h"
#include "termination.h"

#include <QApplication>

#ifdef QUORVEL_TEST_HOOKS
#include "testhooks.h"
#endif

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    frmmain window;
    closeOnTerminationSignals(&window);
#ifdef QUORVEL_TEST_HOOKS
    installTestHooks(window);
#endif
    window.show();
    return app.exec();
}
