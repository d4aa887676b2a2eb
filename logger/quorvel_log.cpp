// quorvel-log: every meter module of one bus, polled and recorded. See --help.

#include "logger/buslogger.h"
#include "logger/commissionrun.h"
#include "logger/core/logoptions.h"
#include "logger/signalpipe.h"
#include "state/version.h"
#ifndef Q_OS_WIN
#include "logger/servicenotifier.h"
#endif

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // mid(1) drops the program's own name, which the parser does not expect.
    const ParsedLogOptions parsed = parseLogOptions(app.arguments().mid(1));
    // Errors are checked first, so one wins over --help and --version and exits with 2.
    if (!parsed.error.isEmpty()) {
        std::fprintf(stderr, "%squorvel-log: %s\nTry 'quorvel-log --help' for more information.\n",
                     errorLinePrefix(stderr).constData(), parsed.error.toLocal8Bit().constData());
        return 2;
    }
    if (parsed.help) {
        std::fputs(logHelpText(interfaceDocPath(QCoreApplication::applicationDirPath()))
                       .toLocal8Bit()
                       .constData(),
                   stdout);
        return 0;
    }
    if (parsed.version) {
        std::puts("quorvel-log " QUORVEL_VERSION);
        return 0;
    }

    // A commissioning run replaces logging: it returns its own status before a BusLogger exists.
    if (parsed.options.commission.run != CommissionOptions::Run::None)
        return runCommission(parsed.options);

    BusLogger logger(parsed.options);
#ifndef Q_OS_WIN
    // Declared after the logger it points to, so it is destroyed first.
    ServiceNotifier notifier(&logger, parsed.options);
#endif
    SignalPipe signals_;
    QObject::connect(&signals_, &SignalPipe::stop, &logger, &BusLogger::requestStop);
    QObject::connect(&signals_, &SignalPipe::rotate, &logger, &BusLogger::rotate);
    // Queued because exit() does nothing before exec() runs: a finish during startUp() waits for
    // the loop, and its status becomes the exit code.
    QObject::connect(&logger, &BusLogger::finished, &app, &QCoreApplication::exit,
                     Qt::QueuedConnection);
    // Any nonzero status ends the program here, before readiness is announced.
    if (const int status = logger.startUp())
        return status;
#ifndef Q_OS_WIN
    notifier.ready();
#endif
    return app.exec();
}
