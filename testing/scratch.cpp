#include "scratch.h"

#include <QDir>
#include <QFile>

bool writeSettingsFile(const QString &folder, const QByteArray &content)
{
    QFile file(QDir(folder).filePath(QStringLiteral("com.txt")));
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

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
