/*
 * Lets environment variables steer the program from outside, with progress reported as lines on
 * stdout. One variable routes message texts to stdout, one replaces the window's application path,
 * and one starts a chain of three button clicks. The chain checks a button's caption before and
 * after its click, so a handler that refuses stops it with exit status 3.
 */
#include "testhooks.h"

#include "frmmain.h"
#include "messagebox.h"

#include <QCoreApplication>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <vector>

namespace
{

void say(const QString &line)
{
    // Flushed per line, because stdout into a pipe is block-buffered and a waiting reader would
    // otherwise see nothing yet.
    std::fputs(qUtf8Printable(line + u'\n'), stdout);
    std::fflush(stdout);
}

struct Click {
    QPushButton *button;
    QString before, after; // its caption before and after the click
};

// One click per turn of the event loop, each one checked before the next;
// a click that does not take ends the program with status 3.
void clickInTurn(frmmain *window, std::vector<Click> clicks, size_t next = 0)
{
    if (next == clicks.size()) {
        say(QStringLiteral("autostart: recording ") + window->vars.BookName);
        return;
    }
    // The zero timer defers the click until the event loop runs; QCoreApplication::exit has no
    // effect before that. With the window as context, a pending click is dropped if the window is
    // destroyed.
    QTimer::singleShot(0, window, [window, clicks = std::move(clicks), next]() mutable {
        const Click &c = clicks[next];
        if (c.button->text() != c.before) {
            say(QStringLiteral("autostart: found \"%1\" instead of \"%2\"")
                    .arg(c.button->text(), c.before));
            QCoreApplication::exit(3);
            return;
        }
        // click() runs the connected handlers before it returns, so the caption can be compared at
        // once.
        c.button->click();
        if (c.button->text() != c.after) {
            say(QStringLiteral("autostart: \"%1\" did not turn to \"%2\"").arg(c.before, c.after));
            QCoreApplication::exit(3);
            return;
        }
        say(QStringLiteral("autostart: ") + c.after);
        // Moving the list leaves c dangling, so c must not be used after this.
        clickInTurn(window, std::move(clicks), next + 1);
    });
}

} // namespace

void installTestHooks(frmmain &window)
{
    if (qEnvironmentVariable("QUORVEL_TEST_MESSAGES") == QLatin1String("1"))
        setMessageHook([](const QString &text) { say(QStringLiteral("message: ") + text); });

    const QString appPath = qEnvironmentVariable("QUORVEL_TEST_APPPATH");
    if (!appPath.isEmpty())
        window.vars.AppPath = appPath;

    if (qEnvironmentVariable("QUORVEL_TEST_AUTOSTART") == QLatin1String("1")) {
        clickInTurn(&window, {{window.Command1, Caption::PortClosed, Caption::PortOpen},
                              {window.Command_OK3, Caption::PollIdle, Caption::Polling},
                              {window.Command2, Caption::Record, Caption::Recording}});
    }
}
