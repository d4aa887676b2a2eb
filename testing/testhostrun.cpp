/*
 * Builds the environment for the test host and starts it from the constructor, so a caller checks
 * started() before waiting for messages. The message lines are then read through waitForLine() of
 * the base class.
 */
#include "testing/testhostrun.h"

void preloadDiskShim(QProcessEnvironment &env, const QMap<QString, QString> &switches)
{
    for (auto it = switches.begin(); it != switches.end(); ++it)
        env.insert(it.key(), it.value());
    env.insert("LD_PRELOAD", QStringLiteral(QUORVEL_FSSHIM));
    // A sanitizer build wants its runtime first; the shim only wraps a few
    // calls.
    env.insert("ASAN_OPTIONS",
               env.value("ASAN_OPTIONS") + QStringLiteral(":verify_asan_link_order=0"));
}

TestHostRun::TestHostRun(const QString &folder, const QString &books,
                         const TestHostOptions &options)
    : ProgramRun(Channels::StdoutOnly)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", folder + "/home");
    env.insert("QUORVEL_TEST_APPPATH", books);
    env.insert("QUORVEL_TEST_MESSAGES", "1");
    if (options.autostarts)
        env.insert("QUORVEL_TEST_AUTOSTART", "1");
    // Comes after the fixed values, so a test can override HOME or the others. The shim's
    // variables follow later and win over these.
    for (auto it = options.extraEnv.begin(); it != options.extraEnv.end(); ++it)
        env.insert(it.key(), it.value());
    if (!options.shim.isEmpty())
        preloadDiskShim(env, options.shim);
    // The environment and the folder take effect only at the start, so both are set before it.
    setEnvironment(env);
    setWorkingDirectory(folder);
    m_started = start(QStringLiteral(QUORVEL_TESTHOST), {}, 10000);
}

QString TestHostRun::waitForMessage(int timeoutMs)
{
    QString message = waitForLine(QStringLiteral("message: "), timeoutMs);
    return message.isNull() ? message : message.replace(QLatin1String("\\n"), QLatin1String("\n"));
}
