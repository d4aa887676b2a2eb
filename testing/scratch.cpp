/*
 * Gives tests a temporary folder to work in and a temporary home, through the process-wide working
 * folder and environment. Both are shared by the whole test process, so the destructors put the
 * environment back and leave the folder.
 */
#include "testing/scratch.h"

#include <QDir>
#include <QFile>

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

bool writeSettingsFile(const QString &folder, const QByteArray &content)
{
    return writeFile(QDir(folder).filePath(QStringLiteral("com.txt")), content);
}

// Only a null array means no file; one that is empty but not null still writes an empty com.txt.
// m_dir is declared before m_ok, so the folder exists by now.
ScratchFolder::ScratchFolder(const QByteArray &settings)
    : m_ok(m_dir.isValid() && (settings.isNull() || writeSettingsFile(m_dir.path(), settings)))
{
}

ScratchFolder::~ScratchFolder()
{
    // Out of the folder before it is removed.
    if (m_entered)
        QDir::setCurrent(QDir::tempPath());
}

bool ScratchFolder::enter()
{
    m_entered = m_ok && QDir::setCurrent(m_dir.path());
    m_ok = m_entered;
    return m_ok;
}

static std::optional<QByteArray> environmentValue(const char *name)
{
    // Keeps a variable that was not set apart from one set to nothing, so that restoring can unset
    // it again.
    if (!qEnvironmentVariableIsSet(name))
        return std::nullopt;
    return qgetenv(name);
}

static void restoreEnvironment(const char *name, const std::optional<QByteArray> &value)
{
    if (value)
        qputenv(name, *value);
    else
        qunsetenv(name);
}

ScratchHome::ScratchHome()
    : m_oldHome(environmentValue("HOME")), m_oldConfig(environmentValue("XDG_CONFIG_HOME"))
{
    if (m_dir.isValid())
        setHome(m_dir.filePath(QStringLiteral("home")));
}

ScratchHome::~ScratchHome()
{
    restoreEnvironment("HOME", m_oldHome);
    restoreEnvironment("XDG_CONFIG_HOME", m_oldConfig);
}

void ScratchHome::setHome(const QString &home)
{
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/.config")).toUtf8());
}
