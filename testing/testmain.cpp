// Runs the tests inside an application object on a scratch configuration
// folder, so the ports folder of the user running the tests is never
// touched. Built twice: with a QApplication for tests of widgets, and with
// a QCoreApplication (QUORVEL_TEST_MAIN_CORE) for those that need no more.
#ifdef QUORVEL_TEST_MAIN_CORE
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#else
#include <QApplication>
using TestApplication = QApplication;
#endif
#include <QTemporaryDir>
#include <cstdlib>
#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    QTemporaryDir config;
    if (!config.isValid())
        return 1;
    setenv("XDG_CONFIG_HOME", config.path().toLocal8Bit().constData(), 1);
    TestApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
