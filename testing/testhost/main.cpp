/*
 * Runs the main window with its messages passed through testMessages() and the test hooks
 * installed before the event loop starts.
 */
#include "app/frmmain.h"
#include "app/messagebox.h"
#include "app/termination.h"
#include "testing/testhost/testhooks.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    frmmain window(testMessages(ShowMessage));
    closeOnTerminationSignals(&window);
    installTestHooks(window);
    window.show();
    return app.exec();
}
