#include "recording/core/diskfiles.h"

#include <QDir>
#include <QFileInfo>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

// Every name goes to the wide calls, so that folders such as
// C:\Users\张三\Documents work whatever the ANSI code page.

namespace
{
std::wstring wide(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

HANDLE handleOf(int fd)
{
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

// The lock is on one byte far past any end: Windows' locks are mandatory,
// and one over the data would stop a reader of a journal.
constexpr DWORD LockOffsetHigh = 0x7fffffff;

FileIdentity fromInfo(const BY_HANDLE_FILE_INFORMATION &i)
{
    FileIdentity id;
    id.device = i.dwVolumeSerialNumber;
    id.inode = (quint64(i.nFileIndexHigh) << 32) | i.nFileIndexLow;
    id.size = qint64((quint64(i.nFileSizeHigh) << 32) | i.nFileSizeLow);
    id.links = i.nNumberOfLinks;
    id.folder = (i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    id.regular = !id.folder && (i.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    return id;
}

FileIdentity identityOfHandle(HANDLE h)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (h == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(h, &info))
        return {};
    FileIdentity id = fromInfo(info);
    // A file whose removal is pending keeps its name until its last handle
    // goes, but has none any more for us.
    FILE_STANDARD_INFO standard{};
    if (::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) &&
        standard.DeletePending)
        id.links = 0;
    return id;
}

LockResult lockWith(int fd, DWORD how)
{
    OVERLAPPED at{};
    at.OffsetHigh = LockOffsetHigh;
    if (::LockFileEx(handleOf(fd), how, 0, 1, 0, &at))
        return LockResult::Locked;
    return ::GetLastError() == ERROR_LOCK_VIOLATION ? LockResult::Busy : LockResult::Failed;
}
} // namespace

RenameResult renameNoReplace(const QString &from, const QString &to, QString *error)
{
    // Without MOVEFILE_REPLACE_EXISTING the move never replaces a file.
    if (::MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_WRITE_THROUGH))
        return RenameResult::Renamed;
    if (lastErrorIsTaken())
        return RenameResult::Taken;
    *error = lastSystemError();
    return RenameResult::Failed;
}

bool renameReplacing(const QString &from, const QString &to, QString *error)
{
    if (::MoveFileExW(wide(from).c_str(), wide(to).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    *error = lastSystemError();
    return false;
}

qint64 freeBytes(const QString &folder)
{
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(wide(folder).c_str(), &available, nullptr, nullptr))
        return -1;
    return qint64(available.QuadPart);
}

bool syncFolder(const QString &folder)
{
    // NTFS journals its folder entries, and our renames are written through;
    // a folder cannot be flushed without administrator rights.
    return QFileInfo(folder).isDir();
}

bool syncData(int fd)
{
    return ::FlushFileBuffers(handleOf(fd)) != 0;
}

bool syncAll(int fd)
{
    return ::FlushFileBuffers(handleOf(fd)) != 0;
}

LockResult lockFile(int fd, bool wait)
{
    return lockWith(fd, LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY));
}

LockResult lockShared(int fd)
{
    return lockWith(fd, LOCKFILE_FAIL_IMMEDIATELY);
}

int openFile(const QString &path, unsigned flags, int)
{
    DWORD access = (flags & OpenReadWrite) ? GENERIC_READ | GENERIC_WRITE
                   : (flags & OpenWrite)   ? GENERIC_WRITE
                                           : GENERIC_READ;
    if (flags & OpenAppend)
        // Append data without write data: every write goes to the end.
        access = (access & GENERIC_READ) | FILE_APPEND_DATA | SYNCHRONIZE;
    const DWORD disposition = (flags & OpenCreate)   ? CREATE_NEW
                              : (flags & OpenAlways) ? OPEN_ALWAYS
                                                     : OPEN_EXISTING;
    // Sharing delete too: the name may be removed or replaced while the file
    // is open, as POSIX allows. A reparse point is opened as itself.
    HANDLE h = ::CreateFileW(
        wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        ::CloseHandle(h);
        ::SetLastError(ERROR_ACCESS_DENIED);
        return -1;
    }
    int crt = (flags & (OpenWrite | OpenReadWrite)) ? 0 : _O_RDONLY;
    if (flags & OpenAppend)
        crt |= _O_APPEND;
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crt | _O_BINARY);
    if (fd < 0)
        ::CloseHandle(h);
    return fd;
}

void closeFile(int fd)
{
    if (fd >= 0)
        ::_close(fd);
}

bool writeAll(int fd, const char *bytes, qint64 size)
{
    const HANDLE h = handleOf(fd);
    while (size > 0) {
        DWORD n = 0;
        const DWORD chunk = DWORD(qMin<qint64>(size, 1 << 30));
        // Both offsets all ones: at the end, whatever a read moved.
        OVERLAPPED atEnd{};
        atEnd.Offset = atEnd.OffsetHigh = 0xffffffffu;
        if (!::WriteFile(h, bytes, chunk, &n, &atEnd) || n == 0)
            return false;
        bytes += n;
        size -= n;
    }
    return true;
}

qint64 readAt(int fd, char *into, qint64 size, qint64 at)
{
    OVERLAPPED where{};
    where.Offset = DWORD(quint64(at) & 0xffffffffu);
    where.OffsetHigh = DWORD(quint64(at) >> 32);
    DWORD n = 0;
    if (::ReadFile(handleOf(fd), into, DWORD(qMin<qint64>(size, 1 << 30)), &n, &where))
        return n;
    return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

bool truncateFile(int fd, qint64 size)
{
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size;
    if (::SetFileInformationByHandle(handleOf(fd), FileEndOfFileInfo, &end, sizeof end))
        return true;
    // An append-only handle may not cut: a second one to the same file may.
    HANDLE h = ::ReOpenFile(handleOf(fd), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = ::SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end) != 0;
    ::CloseHandle(h);
    return ok;
}

bool removeName(const QString &path)
{
    if (::DeleteFileW(wide(path).c_str()))
        return true;
    return lastErrorIsMissing();
}

FileIdentity identityOf(int fd)
{
    return fd < 0 ? FileIdentity{} : identityOfHandle(handleOf(fd));
}

FileIdentity identityOf(const QString &path)
{
    HANDLE h = ::CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return {};
    const FileIdentity id = identityOfHandle(h);
    ::CloseHandle(h);
    // A name whose file is being removed is as good as gone.
    return id.links == 0 ? FileIdentity{} : id;
}

QString fileKindOf(const QString &path)
{
    const FileIdentity id = identityOf(path);
    if (!id.valid() || id.regular)
        return {};
    return id.folder ? QStringLiteral("a folder") : QStringLiteral("a link or a device");
}

QString lastSystemError()
{
    const DWORD e = ::GetLastError();
    wchar_t *text = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, e, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    QString out =
        n ? QString::fromWCharArray(text, int(n)).trimmed() : QStringLiteral("error %1").arg(e);
    ::LocalFree(text);
    ::SetLastError(e);
    return out;
}

bool lastErrorIsTaken()
{
    const DWORD e = ::GetLastError();
    return e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS;
}

bool lastErrorIsMissing()
{
    const DWORD e = ::GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

bool lastErrorIsFolders()
{
    switch (::GetLastError()) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_NOT_ENOUGH_QUOTA:
    case ERROR_FILE_TOO_LARGE:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_WRITE_PROTECT:
    case ERROR_ACCESS_DENIED:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
    case ERROR_NOT_READY:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_NETNAME_DELETED:
    case ERROR_WRITE_FAULT:
        return true;
    default:
        return false;
    }
}
