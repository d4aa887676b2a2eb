#pragma once

#include <QString>
#include <QStringList>

// The hidden temporary file a save writes before the workbook gets its name.
// Its creator holds a lock (flock) on it for as long as it may become the
// workbook, so that a start-up can tell one left behind by a process that
// was killed from one that a running instance is writing.

// ".<base>.<8 hex digits>.part", from a random number.
QString partFileName(const QString &base, quint32 random);
// A name partFileName() could give.
bool isPartFileName(const QString &name);

class HeldPartFile
{
public:
    enum class Result {
        Held,   // created by us, and ours until this object goes
        Taken,  // the name is someone else's: try another
        Failed, // cannot be created; *error says why
    };
    HeldPartFile() = default;
    ~HeldPartFile();
    HeldPartFile(const HeldPartFile &) = delete;
    HeldPartFile &operator=(const HeldPartFile &) = delete;

    // Creates the file at path, never one that exists, and holds it.
    Result create(const QString &path, QString *error);

private:
    int m_fd = -1;
};

// The folder of the encoder's scratch files while the part file is written:
// the part file's name with ".d" after it, so that it goes with it.
QString partScratchFolder(const QString &partPath);
// Removes the scratch files in it and the folder itself.
void removeScratchFolder(const QString &folder);

// Removes the part files in folder that nobody holds, and the scratch
// folders of part files that nobody holds; the names removed. Nothing but
// a regular file with such a name, or such a folder of regular files, is
// ever removed.
QStringList removeStrayPartFiles(const QString &folder);
