#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// The port settings file most tests start from: COM1 at 9600 baud.
inline const QByteArray Com1Settings("1\r\n9600\r\n");
// No settings file at all.
inline const QByteArray NoSettings;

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
