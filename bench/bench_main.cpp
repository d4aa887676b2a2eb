// The handlers under test work on real widgets, so the run needs an
// application object; set QT_QPA_PLATFORM=offscreen to run without a display.
#include <QApplication>
#include <benchmark/benchmark.h>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
