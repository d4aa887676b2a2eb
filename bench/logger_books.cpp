// Memory and time of a bus of full workbooks: 16 modules, each filled to
// the rollover, so that 16 full workbooks are on their way to the disk at
// once, journals written as the logger writes them. Prints one line of
// figures per phase; peak RSS is VmHWM of this process.
#include "logger/core/modulerecording.h"
#include "logger/core/recordingevents.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <memory>
#include <vector>

namespace
{
double statusMiB(const char *field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(strlen(field))).trimmed().split(' ').value(0).toDouble() /
                   1024;
    return -1;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int modules = argc > 1 ? atoi(argv[1]) : 16;
    const int readings = 65533; // a full workbook
    QTemporaryDir dir(argc > 2 ? QString::fromLocal8Bit(argv[2]) + QStringLiteral("/books-XXXXXX")
                               : QString());
    if (!dir.isValid())
        return 1;
    std::printf("modules %d, %d readings each, folder %s\n", modules, readings,
                qPrintable(dir.path()));
    std::printf("start: rss %.1f MiB\n", statusMiB("VmRSS:"));

    JournalWriter journals(BusJournalPolicy);
    SaveQueue saves;
    int saved = 0;
    QObject::connect(&saves, &SaveQueue::saved, [&](quint64, const SaveOutcome &o) {
        if (o.saved)
            ++saved;
    });
    std::vector<std::unique_ptr<ModuleRecording>> recs;
    for (int m = 1; m <= modules; ++m)
        recs.push_back(
            std::make_unique<ModuleRecording>(m, dir.path(), journals, saves, QLocale::c()));

    LoggedReading r;
    r.raw = {12345, 123, 1234};
    r.texts = {QStringLiteral("12.345V"), QStringLiteral("0.123mA"), QStringLiteral("1.234W")};
    QDateTime t = QDateTime::currentDateTime();
    r.time = t;
    QElapsedTimer timer;
    timer.start();
    // Round-robin, as the bus delivers them; the last round fills every
    // workbook and hands all of them to the saver together.
    for (int i = 0; i < readings; ++i) {
        for (auto &rec : recs)
            rec->append(r);
        if (i % 2 == 1)
            r.time = t = t.addSecs(1);
        // The bus's event loop runs between cycles; here the journal
        // writer is left to catch up now and then, as it would.
        if (i % 1000 == 0)
            journals.waitIdle();
    }
    const double fillMs = double(timer.nsecsElapsed()) / 1e6;
    std::printf("filled: %.0f ms (%.2f us a reading, journal line included), rss %.1f MiB, "
                "saves in flight %d\n",
                fillMs, fillMs * 1000 / (double(modules) * readings), statusMiB("VmRSS:"),
                saves.pendingSaves());
    timer.restart();
    saves.drain();
    const double saveMs = double(timer.nsecsElapsed()) / 1e6;
    // The bound is the peak the logger had before its saves took their rows
    // from the row source (docs/performance.md).
    std::printf("saved: %d workbooks in %.0f ms (%.0f ms each), peak rss %.1f MiB (bound 56.3 "
                "MiB)\n",
                saved, saveMs, saveMs / std::max(1, saved), statusMiB("VmHWM:"));
    const bool allSaved = saved == modules;
    // The workbooks started at the rollover, still empty.
    recs.clear();
    saves.drain();
    return allSaved ? 0 : 1;
}
