#pragma once

#include <QString>
#include <QtGlobal>

// The few file-system steps that must be exact about what they never do, and
// the durability calls (sync, lock, no-replace rename): the one place that
// knows the operating system's file calls for them.

enum class RenameResult { Renamed, Taken, Failed };

// Gives the file `from` the name `to` unless something has that name: never
// replaces a file, even one another program creates at the same moment.
RenameResult renameNoReplace(const QString &from, const QString &to, QString *error);

// Gives the file `from` the name `to` in one step, replacing whatever had
// that name: a reader finds the old file or the new one, never a mix.
bool renameReplacing(const QString &from, const QString &to, QString *error);

// A regular file has that name itself (not a link, a FIFO, a folder).
bool isRegularFile(const QString &path);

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
// An exclusive advisory lock for as long as fd stays open; wait or not.
LockResult lockFile(int fd, bool wait);

// Which file a descriptor or a name stands for, and whether it still has a
// name at all.
struct FileIdentity {
    quint64 device = 0, inode = 0;
    qint64 size = -1;
    quint64 links = 0;
    bool valid() const { return size >= 0; }
    bool sameFile(const FileIdentity &o) const
    {
        return valid() && o.valid() && device == o.device && inode == o.inode;
    }
};
FileIdentity identityOf(int fd);
// Of the name itself; a link is not followed.
FileIdentity identityOf(const QString &path);

// The text of the last failed call's error.
QString lastSystemError();
// The last failed call failed for a reason of the folder or its file system
// (no space, quota, size limit, name too long, read-only, gone, denied)
// rather than of the data.
bool lastErrorIsFolders();
