/* Preloaded into the program under test (LD_PRELOAD) to play a slow or
 * treacherous disk. Each behaviour is switched on by an environment variable:
 *
 *   QUORVEL_SLOW_SYNC_MS=N         every fsync and fdatasync takes N ms longer,
 *                                  as on a slow SD card, USB stick or network
 *                                  folder
 *   QUORVEL_KILL_AFTER_RENAME=SUF  the process is killed (SIGKILL) right after
 *                                  the first rename or link that gives a file
 *                                  a name ending in SUF
 *   QUORVEL_KILL_AFTER_CREATE=GLOB the process is killed (SIGKILL) right after
 *                                  the first open that creates a file whose
 *                                  name (without its folder) matches GLOB
 *   QUORVEL_FULL_WHILE=FILE        while FILE exists, the disk of the folder
 *   QUORVEL_FULL_FOLDER=DIR        DIR is full: writes to files in it fail
 *                                  with ENOSPC, as they do on a real full
 *                                  disk once its last block is taken (a real
 *                                  one still takes bytes into a block it has
 *                                  begun, so it fills up at no set time)
 *   QUORVEL_OPEN_EPERM=PATH        opening PATH fails with EPERM, as under a
 *                                  service's device policy
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void slow_down(void)
{
    const char *ms = getenv("QUORVEL_SLOW_SYNC_MS");
    if (!ms || !*ms)
        return;
    const long n = strtol(ms, NULL, 10);
    if (n <= 0)
        return;
    struct timespec left = {n / 1000, (n % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

static void kill_if_named(int result, const char *to)
{
    const char *suffix = getenv("QUORVEL_KILL_AFTER_RENAME");
    if (result != 0 || !suffix || !*suffix || !to)
        return;
    const size_t n = strlen(to), s = strlen(suffix);
    if (n >= s && strcmp(to + n - s, suffix) == 0)
        raise(SIGKILL);
}

/* The next definition of name, the one the shim stands in front of. */
#define REAL(fn, name)                                                                             \
    do {                                                                                           \
        void *sym = dlsym(RTLD_NEXT, name);                                                        \
        memcpy(&fn, &sym, sizeof fn);                                                              \
    } while (0)

int fsync(int fd)
{
    int (*real)(int);
    REAL(real, "fsync");
    slow_down();
    return real(fd);
}

int fdatasync(int fd)
{
    int (*real)(int);
    REAL(real, "fdatasync");
    slow_down();
    return real(fd);
}

int rename(const char *from, const char *to)
{
    int (*real)(const char *, const char *);
    REAL(real, "rename");
    const int r = real(from, to);
    kill_if_named(r, to);
    return r;
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned int flags)
{
    int (*real)(int, const char *, int, const char *, unsigned int);
    REAL(real, "renameat2");
    const int r = real(fromDir, from, toDir, to, flags);
    kill_if_named(r, to);
    return r;
}

int link(const char *from, const char *to)
{
    int (*real)(const char *, const char *);
    REAL(real, "link");
    const int r = real(from, to);
    kill_if_named(r, to);
    return r;
}

static int refused(const char *path)
{
    const char *denied = getenv("QUORVEL_OPEN_EPERM");
    if (!denied || !*denied || !path || strcmp(path, denied) != 0)
        return 0;
    errno = EPERM;
    return 1;
}

/* The file open at fd lies in QUORVEL_FULL_FOLDER, and its disk is full now. */
static int disk_full(int fd)
{
    const char *flag = getenv("QUORVEL_FULL_WHILE");
    const char *folder = getenv("QUORVEL_FULL_FOLDER");
    if (!flag || !*flag || !folder || !*folder || access(flag, F_OK) != 0)
        return 0;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return 0;
    path[n] = '\0';
    const size_t m = strlen(folder);
    return strncmp(path, folder, m) == 0 && (path[m] == '/' || path[m] == '\0');
}

ssize_t write(int fd, const void *buf, size_t count)
{
    ssize_t (*real)(int, const void *, size_t);
    REAL(real, "write");
    if (count > 0 && disk_full(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buf, count);
}

static int kill_if_created(int fd, int flags, const char *path)
{
    const char *glob = getenv("QUORVEL_KILL_AFTER_CREATE");
    if (fd < 0 || !(flags & O_CREAT) || !glob || !*glob || !path)
        return fd;
    const char *slash = strrchr(path, '/');
    if (fnmatch(glob, slash ? slash + 1 : path, 0) == 0)
        raise(SIGKILL);
    return fd;
}

static mode_t mode_of(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
}

#define OPEN_SHIM(fn)                                                                              \
    int fn(const char *path, int flags, ...)                                                       \
    {                                                                                              \
        int (*real)(const char *, int, ...);                                                       \
        REAL(real, #fn);                                                                           \
        va_list ap;                                                                                \
        va_start(ap, flags);                                                                       \
        const mode_t mode = mode_of(flags, ap);                                                    \
        va_end(ap);                                                                                \
        if (refused(path))                                                                         \
            return -1;                                                                             \
        return kill_if_created(real(path, flags, mode), flags, path);                              \
    }
OPEN_SHIM(open)
OPEN_SHIM(open64)

#define OPENAT_SHIM(fn)                                                                            \
    int fn(int dir, const char *path, int flags, ...)                                              \
    {                                                                                              \
        int (*real)(int, const char *, int, ...);                                                  \
        REAL(real, #fn);                                                                           \
        va_list ap;                                                                                \
        va_start(ap, flags);                                                                       \
        const mode_t mode = mode_of(flags, ap);                                                    \
        va_end(ap);                                                                                \
        if (refused(path))                                                                         \
            return -1;                                                                             \
        return kill_if_created(real(dir, path, flags, mode), flags, path);                         \
    }
OPENAT_SHIM(openat)
OPENAT_SHIM(openat64)
