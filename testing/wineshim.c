/* Preloaded (LD_PRELOAD) into Wine and its server while the Windows build is
 * tested, for two things:
 *
 * - The machine's own serial ports stay out of reach: opening /dev/ttyS*,
 *   /dev/ttyUSB*, /dev/ttyACM* or /dev/ttyAMA* fails with ENOENT, so no test,
 *   nor Wine's search for ports at start-up, ever touches a real device.
 *
 * - A pseudo-terminal answers the modem-line and counter queries that a
 *   pseudo-terminal refuses (ENOTTY) and a real UART answers, the way an
 *   idle UART with nothing on its control lines would: Wine's wait for a
 *   serial event asks for them on every turn and gives up on a refusal.
 *   Only a pseudo-terminal's descriptor is answered, and only when the
 *   system refused; every other ioctl, and every other descriptor (those of
 *   the server among them), goes to the system unchanged.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

/* By what the name leads to, links followed without opening anything:
 * Wine opens COMn through a link in its prefix. Majors: 4 the 8250 UARTs
 * (and the consoles), 188 USB serial, 166 ACM modems, 204 the ARM UARTs. */
static int isRealPort(int dir, const char *path)
{
    static const char *const prefixes[] = {"/dev/ttyS", "/dev/ttyUSB", "/dev/ttyACM",
                                           "/dev/ttyAMA", "/dev/serial/"};
    if (!path)
        return 0;
    for (size_t i = 0; i < sizeof prefixes / sizeof *prefixes; ++i)
        if (strncmp(path, prefixes[i], strlen(prefixes[i])) == 0)
            return 1;
    struct stat st;
    if (fstatat(dir, path, &st, 0) != 0 || !S_ISCHR(st.st_mode))
        return 0;
    const unsigned m = major(st.st_rdev);
    return m == 4 || m == 188 || m == 166 || m == 204;
}

/* A pseudo-terminal's follower side: the major numbers Linux gives them. */
static int isPseudoTerminal(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return 0;
    const unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143;
}

#define REFUSE_PORT(dir, path)                                                                    \
    do {                                                                                          \
        if (isRealPort(dir, path)) {                                                              \
            errno = ENOENT;                                                                       \
            return -1;                                                                            \
        }                                                                                         \
    } while (0)

#define MODE_ARG(flags, mode)                                                                     \
    mode_t mode = 0;                                                                              \
    if ((flags) & (O_CREAT | O_TMPFILE)) {                                                        \
        va_list ap;                                                                               \
        va_start(ap, flags);                                                                      \
        mode = va_arg(ap, mode_t);                                                                \
        va_end(ap);                                                                               \
    }

int open(const char *path, int flags, ...)
{
    MODE_ARG(flags, mode);
    REFUSE_PORT(AT_FDCWD, path);
    static int (*real)(const char *, int, ...);
    if (!real)
        real = dlsym(RTLD_NEXT, "open");
    return real(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    MODE_ARG(flags, mode);
    REFUSE_PORT(AT_FDCWD, path);
    static int (*real)(const char *, int, ...);
    if (!real)
        real = dlsym(RTLD_NEXT, "open64");
    return real(path, flags, mode);
}

int openat(int dir, const char *path, int flags, ...)
{
    MODE_ARG(flags, mode);
    REFUSE_PORT(dir, path);
    static int (*real)(int, const char *, int, ...);
    if (!real)
        real = dlsym(RTLD_NEXT, "openat");
    return real(dir, path, flags, mode);
}

int openat64(int dir, const char *path, int flags, ...)
{
    MODE_ARG(flags, mode);
    REFUSE_PORT(dir, path);
    static int (*real)(int, const char *, int, ...);
    if (!real)
        real = dlsym(RTLD_NEXT, "openat64");
    return real(dir, path, flags, mode);
}

int __open_2(const char *path, int flags)
{
    REFUSE_PORT(AT_FDCWD, path);
    static int (*real)(const char *, int);
    if (!real)
        real = dlsym(RTLD_NEXT, "__open_2");
    return real(path, flags);
}

int __open64_2(const char *path, int flags)
{
    REFUSE_PORT(AT_FDCWD, path);
    static int (*real)(const char *, int);
    if (!real)
        real = dlsym(RTLD_NEXT, "__open64_2");
    return real(path, flags);
}

/* What an idle UART says. Returns 1 when it answered. */
static int answerAsUart(unsigned long request, void *arg)
{
    switch (request) {
    case TIOCMGET:
        /* Our own outputs up, nothing on the inputs. */
        *(int *)arg = TIOCM_DTR | TIOCM_RTS;
        return 1;
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC:
        return 1;
    case TIOCGICOUNT:
        memset(arg, 0, sizeof(struct serial_icounter_struct));
        return 1;
    case TIOCSERGETLSR:
        /* Everything sent has left. */
        *(unsigned *)arg = TIOCSER_TEMT;
        return 1;
    default:
        return 0;
    }
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    static int (*real)(int, unsigned long, ...);
    if (!real)
        real = dlsym(RTLD_NEXT, "ioctl");
    const int saved = errno;
    const int r = real(fd, request, arg);
    if (r == -1 && (errno == ENOTTY || errno == EINVAL) && arg && isPseudoTerminal(fd) &&
        answerAsUart(request, arg)) {
        errno = saved;
        return 0;
    }
    return r;
}
