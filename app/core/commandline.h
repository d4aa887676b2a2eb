#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// What the window's command line asks before any window exists, so that
// --help and --version answer on a machine without a display.
struct WindowCommandLine {
    std::optional<int> exitStatus; // set: print `text` and end with it
    QString text;                  // for stdout when exitStatus is 0, else stderr
};

// `args` without the program name; `environment` holds DISPLAY,
// WAYLAND_DISPLAY and QT_QPA_PLATFORM as the process sees them (empty
// when unset). Options that are not ours are left to Qt (-platform, -style...).
WindowCommandLine readWindowCommandLine(const QStringList &args, const QString &display,
                                        const QString &waylandDisplay, const QString &qpaPlatform);

QString windowHelpText();
