// A stand-in for the logger's recording loop: readings for a few modules on
// a timer through the real link, each printed as "<address> <seq>" once it
// is spooled. With --count 0 it only sends what its spool holds and exits
// when that is acknowledged.
#include "logger/mqtt/mqttlink.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTimer>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList a = app.arguments();
    auto value = [&](const char *name, const QString &fallback = {}) {
        const int i = a.indexOf(QLatin1String(name));
        return i > 0 && i + 1 < a.size() ? a[i + 1] : fallback;
    };
    MqttConfig config;
    QString error;
    if (!applyMqttOption(config, "--mqtt", value("--mqtt"), &error) ||
        !applyMqttOption(config, "--mqtt-prefix", value("--prefix", "feed"), &error) ||
        !finishMqttConfig(config, "feeder", value("--port-name", "feed0"),
                          QProcessEnvironment::systemEnvironment(), &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 2;
    }
    const int modules = value("--modules", "2").toInt();
    const int count = value("--count", "0").toInt();
    const int interval = value("--interval", "20").toInt();

    MqttLink link(config);
    QObject::connect(&link, &MqttLink::logLine,
                     [](const QString &line) { std::fprintf(stderr, "%s\n", qPrintable(line)); });
    if (!link.start(value("--spool"), &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    const QString run = QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
    int sent = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (sent >= count) {
            tick.stop();
            return;
        }
        ++sent;
        for (int address = 1; address <= modules; ++address) {
            LoggedReading r;
            r.time = QDateTime::currentDateTime();
            r.address = address;
            r.raw[0] = uint16_t(12000 + sent);
            r.raw[1] = uint16_t(500 + address);
            r.raw[2] = uint16_t(sent % 1000);
            r.seq = sent;
            r.run = run;
            link.submit(r);
            std::printf("%d %d\n", address, sent);
            std::fflush(stdout);
        }
    });
    tick.start(interval);
    // Done once every reading is in and the spool is empty.
    QTimer done;
    QObject::connect(&done, &QTimer::timeout, [&] {
        if (sent >= count && link.waiting() == 0) {
            link.stop();
            app.quit();
        }
    });
    done.start(50);
    return app.exec();
}
