// The reference windows that bench/window-cost measures the window against,
// each as a plain Qt Widgets program would be written:
//   quorvel-refwindow poll    three labels and two read-only line edits whose
//                             texts change twice a second
//   quorvel-refwindow cycle   the same, but the second line edit is emptied at
//                             each tick and filled 300 ms later, so that it
//                             changes twice per cycle as the window's boxes do
//   quorvel-refwindow label   one Chinese label, shown
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>
#include <array>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const bool cycle = argc == 2 && std::strcmp(argv[1], "cycle") == 0;
    const bool poll = cycle || (argc == 2 && std::strcmp(argv[1], "poll") == 0);
    if (!poll && !(argc == 2 && std::strcmp(argv[1], "label") == 0)) {
        std::fprintf(stderr, "usage: quorvel-refwindow poll|cycle|label\n");
        return 2;
    }
    QWidget window;
    window.setWindowTitle(QStringLiteral("Reference"));
    window.resize(504, 371);
    if (!poll) {
        auto *label = new QLabel(QStringLiteral("通讯数据正常！"), &window);
        label->move(20, 20);
        window.show();
        return app.exec();
    }

    std::array<QLabel *, 3> labels{};
    for (int i = 0; i < 3; ++i) {
        labels[i] = new QLabel(&window);
        labels[i]->setGeometry(93, 67 + 40 * i, 89, 25);
    }
    std::array<QLineEdit *, 2> edits{};
    for (int i = 0; i < 2; ++i) {
        edits[i] = new QLineEdit(&window);
        edits[i]->setReadOnly(true);
        edits[i]->setGeometry(72, 308 + 36 * i, 425, 21);
    }
    int tick = 0;
    QTimer timer;
    QTimer fillTimer;
    fillTimer.setSingleShot(true);
    fillTimer.setInterval(300);
    const auto fill = [&] {
        ++tick;
        const int v = 12345 + tick % 7;
        labels[0]->setText(
            QStringLiteral("%1.%2V").arg(v / 1000).arg(v % 1000, 3, 10, QLatin1Char('0')));
        labels[1]->setText(QStringLiteral("0.%1mA").arg(123 + tick % 5, 3, 10, QLatin1Char('0')));
        labels[2]->setText(QStringLiteral("1.%1W").arg(234 + tick % 3, 3, 10, QLatin1Char('0')));
        edits[0]->setText(QStringLiteral("01 03 00 00 00 05 85 C9 "));
        edits[1]->setText(QStringLiteral("01 03 0A 30 %1 00 7B 04 D2 00 00 00 00 AF 55 ")
                              .arg(tick % 256, 2, 16, QLatin1Char('0'))
                              .toUpper());
    };
    if (cycle) {
        QObject::connect(&timer, &QTimer::timeout, [&] {
            edits[1]->clear();
            fillTimer.start();
        });
        QObject::connect(&fillTimer, &QTimer::timeout, fill);
    } else {
        QObject::connect(&timer, &QTimer::timeout, fill);
    }
    timer.start(500);
    window.show();
    return app.exec();
}
