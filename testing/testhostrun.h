#pragma once

#include "testing/programrun.h"

#include <QMap>
#include <QProcessEnvironment>
#include <QString>

// quorvel-testhost started in a scratch folder, with a home of its own
// there (so its documents folder is never the user's), workbooks and their
// journals in `books`, and each message box as a line "message: …" on
// stdout.
class TestHostOptions
{
public:
    // 打开串口, 采 集 and 记 录 once the window is up.
    TestHostOptions &autostart()
    {
        autostarts = true;
        return *this;
    }
    // A switch of the disk shim (QUORVEL_SLOW_SYNC_MS, ...); the shim is
    // preloaded when any is given.
    TestHostOptions &diskShim(const QString &name, const QString &value)
    {
        shim.insert(name, value);
        return *this;
    }
    // More environment.
    TestHostOptions &env(const QString &name, const QString &value)
    {
        extraEnv.insert(name, value);
        return *this;
    }

    bool autostarts = false;
    QMap<QString, QString> shim, extraEnv;
};

// Preloads the disk shim (testing/fsshim.c) into a program run with env,
// with these switches of it.
void preloadDiskShim(QProcessEnvironment &env, const QMap<QString, QString> &switches);

class TestHostRun : public ProgramRun
{
public:
    TestHostRun(const QString &folder, const QString &books,
                const TestHostOptions &options = TestHostOptions());

    bool started() const { return m_started; }

    // The text of the next message box, line breaks restored; null when
    // none came in time or the program ended.
    QString waitForMessage(int timeoutMs);

private:
    bool m_started = false;
};
