#include "app/frmmain.h"
#include "app/termination.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    frmmain window;
    closeOnTerminationSignals(&window);
    window.show();
    return app.exec();
}
