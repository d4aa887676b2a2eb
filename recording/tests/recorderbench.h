#pragma once

#include "recording/recorder.h"
#include "state/appstate.h"

#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <array>

inline const QDateTime T0(QDate(2024, 3, 5), QTime(14, 7, 9));

// The controls the recorder sees, as the window holds them, and a clock that
// moves only when a test says so.
struct Bench {
    QPushButton command1{Caption::PortOpen};
    QPushButton command2{Caption::Record};
    QLabel ai[3];
    FormVars vars;
    QStringList messages;
    QDateTime now = T0;
    Recorder rec{RecorderUi{&command1, &command2, {&ai[0], &ai[1], &ai[2]}}, vars,
                 [this](const QString &t) { messages << t; }};

    explicit Bench(const QString &appPath)
    {
        vars.AppPath = appPath;
        vars.RecordFlag = QStringLiteral("0");
        rec.setClock([this] { return now; });
        show(QStringLiteral("12.345V"), QStringLiteral("0.123mA"), QStringLiteral("1.234W"));
    }
    void show(const QString &v, const QString &i, const QString &p)
    {
        ai[0].setText(v);
        ai[1].setText(i);
        ai[2].setText(p);
    }
    void show(const std::array<QString, 3> &texts) { show(texts[0], texts[1], texts[2]); }
    // What stopping acquisition does to the recording button.
    void stopPolling()
    {
        command2.setEnabled(true);
        if (vars.RecordFlag == QLatin1String("1"))
            command2.setText(Caption::Save);
    }
    // Stopping, then a click on "保 存".
    void stopAndSave()
    {
        command2.setEnabled(true);
        command2.setText(Caption::Save);
        command2.click();
    }
    void readings(int n)
    {
        for (int i = 0; i < n; ++i) {
            now = now.addSecs(1);
            rec.AppendRow();
        }
    }
    QString file(const QString &bookName) const { return vars.AppPath + '/' + bookName + ".xlsx"; }
};
