#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The few file-system steps that must be exact about what they never do, and
// the durability calls (sync, lock, no-replace rename): the one place that
// knows the operating system's file calls for them (diskfiles_posix.cpp,
// diskfiles_win.cpp). A file is an int descriptor on both; on Windows it
// wraps the native handle, as QFile::handle() does.

enum class RenameResult { Renamed, Taken, Failed };

// Gives the file `from` the name `to` unless something has that name: never
// replaces a file, even one another program creates at the same moment.
RenameResult renameNoReplace(const QString &from, const QString &to, QString *error);

// Gives the file `from` the name `to` in one step, replacing whatever had
// that name: a reader finds the old file or the new one, never a mix.
bool renameReplacing(const QString &from, const QString &to, QString *error);

// The bytes a program without special rights may still write in folder's
// file system; -1 when that cannot be told.
qint64 freeBytes(const QString &folder);

// Makes the entries of folder (files created, renamed, removed) durable.
bool syncFolder(const QString &folder);

// Puts the file's data, and its size, on the disk.
bool syncData(int fd);
// The same, with every other attribute of the file.
bool syncAll(int fd);

enum class LockResult { Locked, Busy, Failed };
// An exclusive advisory lock for as long as fd stays open; wait or not. A
// shared one only tells whether someone holds the exclusive one. On Windows
// the lock covers a byte far past any end, so readers are never stopped.
LockResult lockFile(int fd, bool wait);
LockResult lockShared(int fd);

// Opening one of our files: never through a link, never waiting on a FIFO
// or a device, never inherited by a program started later; on Windows the
// name can be removed or renamed while it is open, as on POSIX.
enum OpenFlag : unsigned {
    OpenRead = 0,
    OpenWrite = 1, // write only
    OpenReadWrite = 2,
    OpenCreate = 4, // a new file; fails when the name is taken
    OpenAppend = 8,
    OpenAlways = 16, // the file there, or a new one
};
// permissions: of a new file, less the umask (POSIX only).
int openFile(const QString &path, unsigned flags, int permissions = 0666);
void closeFile(int fd);
// Writes all of bytes at the file's end.
bool writeAll(int fd, const char *bytes, qint64 size);
inline bool writeAll(int fd, const QByteArray &bytes)
{
    return writeAll(fd, bytes.constData(), bytes.size());
}
// Up to size bytes from offset at; -1 on an error.
qint64 readAt(int fd, char *into, qint64 size, qint64 at);
bool truncateFile(int fd, qint64 size);
// Removes the name; true when it is gone, also when it was gone already.
bool removeName(const QString &path);

// Which file a descriptor or a name stands for, and whether it still has a
// name at all.
struct FileIdentity {
    quint64 device = 0, inode = 0;
    qint64 size = -1;
    quint64 links = 0;
    bool regular = false, folder = false;
    bool valid() const { return size >= 0; }
    bool sameFile(const FileIdentity &o) const
    {
        return valid() && o.valid() && device == o.device && inode == o.inode;
    }
};
FileIdentity identityOf(int fd);
// Of the name itself; a link is not followed.
FileIdentity identityOf(const QString &path);

// A regular file has that name itself (not a link, a FIFO, a folder).
inline bool isRegularFile(const QString &path)
{
    return identityOf(path).regular;
}

// What the name is when it is there but is not a regular file, as a phrase
// ("a FIFO", "a symbolic link", "a folder"); empty for a regular file or no
// file at all. A link is not followed.
QString fileKindOf(const QString &path);

// The text of the last failed call's error.
QString lastSystemError();
// The last failed call found the name taken, or found no such name.
bool lastErrorIsTaken();
bool lastErrorIsMissing();
// The last failed call failed for a reason of the folder or its file system
// (no space, quota, size limit, name too long, read-only, gone, denied)
// rather than of the data.
bool lastErrorIsFolders();
