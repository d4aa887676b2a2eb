#include "frmmain.h"
#include "messagebox.h"
#include "termination.h"
#include "testhooks.h"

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
