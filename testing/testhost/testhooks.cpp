#include "testing/testhost/testhooks.h"

#include "app/frmmain.h"
#include "app/textbox/textbox.h"
#include "recording/core/bookrows.h"
#include "recording/recorder.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <vector>

namespace
{

void say(const QString &line)
{
    std::fputs(qUtf8Printable(line + u'\n'), stdout);
    std::fflush(stdout);
}

struct Click {
    QPushButton *button;
    QString before, after; // its caption before and after the click
};

// Fills the open sheet with n readings through the recorder's row writer, so
// that the next few readings roll the workbook over. The journal does not get
// them: it would flush every row.
bool prefill(frmmain *window, const QString &text)
{
    bool ok = false;
    const int n = text.toInt(&ok);
    Worksheet *sheet = window->recorder->xlSheet();
    if (!ok || n < 0 || n > 65532 || !sheet) {
        say(QStringLiteral("prefill: cannot fill \"%1\" rows").arg(text));
        return false;
    }
    const LocalStamp now = localStamp(QDateTime::currentDateTime());
    for (int serial = 1; serial <= n; ++serial)
        writeReadingRow(*sheet, ReadingRow{serial,
                                           now,
                                           {QStringLiteral("12.345V"), QStringLiteral("0.123mA"),
                                            QStringLiteral("1.234W")}});
    window->vars.RowNo = QString::number(n + 2);
    say(QStringLiteral("prefill: %1 rows").arg(n));
    return true;
}

// One click per turn of the event loop, each one checked before the next;
// a click that does not take ends the program with status 3.
void clickInTurn(frmmain *window, std::vector<Click> clicks, size_t next = 0)
{
    if (next == clicks.size()) {
        const QString rows = qEnvironmentVariable("QUORVEL_TEST_PREFILL_ROWS");
        if (!rows.isEmpty() && !prefill(window, rows)) {
            QCoreApplication::exit(3);
            return;
        }
        say(QStringLiteral("autostart: recording ") + window->vars.BookName);
        return;
    }
    QTimer::singleShot(0, window, [window, clicks = std::move(clicks), next]() mutable {
        const Click &c = clicks[next];
        if (c.button->text() != c.before) {
            say(QStringLiteral("autostart: found \"%1\" instead of \"%2\"")
                    .arg(c.button->text(), c.before));
            QCoreApplication::exit(3);
            return;
        }
        c.button->click();
        if (c.button->text() != c.after) {
            say(QStringLiteral("autostart: \"%1\" did not turn to \"%2\"").arg(c.before, c.after));
            QCoreApplication::exit(3);
            return;
        }
        say(QStringLiteral("autostart: ") + c.after);
        clickInTurn(window, std::move(clicks), next + 1);
    });
}

// The labels have no signal for a new text: looked at often enough that
// every poll's readings (two a second) are seen.
void reportShown(frmmain *window)
{
    auto *timer = new QTimer(window);
    QObject::connect(timer, &QTimer::timeout, window, [window, last = QString()]() mutable {
        const QString shown = QStringLiteral("%1 %2 %3")
                                  .arg(window->AI_SHOW(0)->text(), window->AI_SHOW(1)->text(),
                                       window->AI_SHOW(2)->text());
        if (shown == last)
            return;
        say(QStringLiteral("shown: ") + shown);
        last = shown;
        // What a screen reader is told of each box.
        for (TextBox *box : {window->Text1(0), window->Text2, window->Message_Show}) {
            QAccessibleInterface *a = QAccessible::queryAccessibleInterface(box);
            if (!a)
                continue;
            const bool text = a->role() == QAccessible::EditableText && a->state().readOnly;
            say(QStringLiteral("box: %1 (%2): %3")
                    .arg(a->text(QAccessible::Name),
                         text ? QStringLiteral("read-only text") : QStringLiteral("other"),
                         a->text(QAccessible::Value)));
        }
    });
    timer->start(50);
}

} // namespace

MessageFn testMessages(MessageFn box)
{
    if (qEnvironmentVariable("QUORVEL_TEST_MESSAGES") != QLatin1String("1"))
        return box;
    return [](const QString &text) {
        // One line per box: its line breaks are written as \n.
        say(QStringLiteral("message: ") + QString(text).replace(u'\n', QLatin1String("\\n")));
    };
}

void installTestHooks(frmmain &window)
{
    const QString appPath = qEnvironmentVariable("QUORVEL_TEST_APPPATH");
    if (!appPath.isEmpty())
        window.vars.AppPath = appPath;

    if (qEnvironmentVariable("QUORVEL_TEST_SHOWN") == QLatin1String("1"))
        reportShown(&window);
    if (qEnvironmentVariable("QUORVEL_TEST_AUTOSTART") == QLatin1String("1")) {
        clickInTurn(&window, {{window.Command1, Caption::PortClosed, Caption::PortOpen},
                              {window.Command_OK3, Caption::PollIdle, Caption::Polling},
                              {window.Command2, Caption::Record, Caption::Recording}});
    }
}
