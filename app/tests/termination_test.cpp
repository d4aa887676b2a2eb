// A termination signal closes the window the normal way, even while a modal
// message box is waiting for OK.
#include "app/frmmain.h"
#include "app/messagebox.h"
#include "app/termination.h"
#include "testing/scratch.h"

#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QtTest>
#include <csignal>

class TerminationTest : public QObject
{
    Q_OBJECT
private slots:
    void signalDismissesBoxAndClosesWindow()
    {
        ScratchFolder dir(NoSettings);
        QVERIFY(dir.enter());
        frmmain w;
        // Must precede the raise below: with the default action, SIGTERM would kill the test
        // process.
        closeOnTerminationSignals(&w);
        w.show();

        bool boxSeen = false, boxReturned = false;
        // The outer timer fires once the wait below spins the event loop, and then blocks in the
        // message box. The inner one is started first, so it fires 50 ms later inside the box's
        // own loop, while the box is still up.
        QTimer::singleShot(0, &w, [&] {
            QTimer::singleShot(50, [&] {
                boxSeen = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()) != nullptr;
                ::raise(SIGTERM);
            });
            ShowMessage(QStringLiteral("请先打开串口！"));
            // Reached only once the box has been dismissed.
            boxReturned = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(!w.isVisible(), 5000);
        QVERIFY(boxSeen);
        QVERIFY(boxReturned);
        QFile settings(QDir::current().filePath("com.txt"));
        QVERIFY(settings.open(QIODevice::ReadOnly));
        QCOMPARE(settings.readAll(), QByteArray("0\r\n9600\r\n"));
    }
};

QTEST_MAIN(TerminationTest)
#include "termination_test.moc"
