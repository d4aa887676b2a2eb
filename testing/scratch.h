#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <optional>

// The port settings file most tests start from: COM1 at 9600 baud.
inline const QByteArray Com1Settings("1\r\n9600\r\n");
// No settings file at all.
inline const QByteArray NoSettings;

// Writes `content` as the whole of the file at `path`; false when it cannot.
bool writeFile(const QString &path, const QByteArray &content);

// Writes `content` as com.txt into `folder`; false when it cannot.
bool writeSettingsFile(const QString &folder, const QByteArray &content = Com1Settings);

// A scratch folder holding com.txt (none for NoSettings). Once entered
// it is the working folder, where the window reads and writes its settings,
// until it goes.
class ScratchFolder
{
public:
    explicit ScratchFolder(const QByteArray &settings = Com1Settings);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;

    // Created with its settings file (and entered, after enter()).
    bool isValid() const { return m_ok; }
    bool enter();

    QString path() const { return m_dir.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
    bool m_ok = false;
    bool m_entered = false;
};

// A scratch folder whose "home" stands in for the user's while it lives:
// HOME is there and XDG_CONFIG_HOME its .config, so the documents folder
// and the ports folder are the test's own. Both come back as they were.
class ScratchHome
{
public:
    ScratchHome();
    ~ScratchHome();
    ScratchHome(const ScratchHome &) = delete;
    ScratchHome &operator=(const ScratchHome &) = delete;

    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }
    // Another home (and its .config) until the next call or the end.
    void setHome(const QString &home);

private:
    QTemporaryDir m_dir;
    std::optional<QByteArray> m_oldHome, m_oldConfig;
};
