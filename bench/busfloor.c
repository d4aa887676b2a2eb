/* The least a Modbus master must do to poll a bus, as a yardstick for the
 * logger's CPU: for each module in turn write the poll request, wait for
 * the reply, read it, sleep the 3.5-character silence; append one line per
 * reading to the module's file and sync all files once a second. Nothing
 * is checked, formatted or published.
 *
 *   quorvel-busfloor PORT MODULES INTERVAL_MS BAUD FOLDER
 *
 * Runs until SIGTERM or SIGINT. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

/* A reply to the request below is address, function, byte count, ten data bytes and a two-byte
   CRC, 15 in all. The module limit is the highest Modbus unit address; it also sizes the file
   array in main. */
enum { kReplyBytes = 15, kMaxModules = 247 };

/* Set by the signal handler and tested by every loop that polls, so a stop still reaches the final
   count. */
static volatile sig_atomic_t g_stop;

static void onSignal(int sig)
{
    (void)sig;
    g_stop = 1;
}

/* Builds a read of five holding registers from register 0. The CRC starts at 0xFFFF, takes each
   byte low bit first and goes out low byte first, as Modbus RTU requires. */
static void pollRequest(uint8_t address, uint8_t out[8])
{
    const uint8_t head[6] = {address, 0x03, 0x00, 0x00, 0x00, 0x05};
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < 6; ++i) {
        out[i] = head[i];
        crc ^= head[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0xA001) : (uint16_t)(crc >> 1);
    }
    out[6] = (uint8_t)(crc & 0xFF);
    out[7] = (uint8_t)(crc >> 8);
}

/* A rate that is not listed gets B9600. */
static speed_t speedOf(long baud)
{
    switch (baud) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        return B9600;
    }
}

/* Carries whole seconds so that tv_nsec stays below one billion: 0.9 s plus 250 ms becomes 1 s and
   150,000,000 ns. ns must not be negative. */
static void addNs(struct timespec *t, long long ns)
{
    long long total = (long long)t->tv_nsec + ns;
    t->tv_sec += (time_t)(total / 1000000000LL);
    t->tv_nsec = (long)(total % 1000000000LL);
}

/* Whole milliseconds from a to b. The nanosecond difference may be negative: from 1.9 s to 3.1 s
   gives 2000 - 800 = 1200. */
static long long msSince(const struct timespec *a, const struct timespec *b)
{
    return (long long)(b->tv_sec - a->tv_sec) * 1000LL + (b->tv_nsec - a->tv_nsec) / 1000000LL;
}

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: %s PORT MODULES INTERVAL_MS BAUD FOLDER\n", argv[0]);
        return 2;
    }
    const int modules = atoi(argv[2]);
    const long intervalMs = atol(argv[3]);
    const long baud = atol(argv[4]);
    /* The lower limit on BAUD keeps the silence below one second, as tv_nsec requires: 300 baud
       gives about 117 ms. */
    if (modules < 1 || modules > kMaxModules || intervalMs < 1 || baud < 300) {
        fprintf(stderr, "%s: bad MODULES, INTERVAL_MS or BAUD\n", argv[0]);
        return 2;
    }
    /* O_NOCTTY keeps the port from becoming the controlling terminal; O_NONBLOCK keeps open from
       waiting for a carrier, and leaves the waiting for replies to poll. */
    const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], strerror(errno));
        return 1;
    }
    struct termios tio;
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetispeed(&tio, speedOf(baud));
        cfsetospeed(&tio, speedOf(baud));
        tcsetattr(fd, TCSANOW, &tio);
    }
    int files[kMaxModules];
    for (int i = 0; i < modules; ++i) {
        char path[4096];
        snprintf(path, sizeof path, "%s/module-%d.log", argv[5], i + 1);
        files[i] = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (files[i] < 0) {
            fprintf(stderr, "%s: %s: %s\n", argv[0], path, strerror(errno));
            return 1;
        }
    }
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);

    /* 3.5 characters of ten bits each. */
    const long long silenceNs = 35LL * 1000000000LL / baud;
    struct timespec cycle, lastSync;
    clock_gettime(CLOCK_MONOTONIC, &cycle);
    lastSync = cycle;
    long long replies = 0;
    while (!g_stop) {
        for (int m = 0; m < modules && !g_stop; ++m) {
            uint8_t request[8];
            pollRequest((uint8_t)(m + 1), request);
            if (write(fd, request, sizeof request) != (ssize_t)sizeof request)
                continue;
            uint8_t reply[64];
            int got = 0;
            struct pollfd p = {fd, POLLIN, 0};
            /* A reply may arrive in pieces, so reads add up until 15 bytes are in. The 200 ms
               limit applies to each wait, not to the whole reply; a signal also ends the wait. */
            while (got < kReplyBytes && !g_stop) {
                const int ready = poll(&p, 1, 200);
                if (ready <= 0)
                    break;
                const ssize_t n = read(fd, reply + got, sizeof reply - (size_t)got);
                if (n <= 0)
                    break;
                got += (int)n;
            }
            if (got >= kReplyBytes) {
                ++replies;
                if (write(files[m], reply, kReplyBytes) < 0)
                    return 1;
            }
            /* At 9600 baud this is 35e9 / 9600, about 3.6 ms. */
            struct timespec silence = {0, (long)silenceNs};
            nanosleep(&silence, NULL);
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        /* Tested once per cycle, so with an interval above one second the files are synced once
           per cycle instead. */
        if (msSince(&lastSync, &now) >= 1000) {
            for (int i = 0; i < modules; ++i)
                fdatasync(files[i]);
            lastSync = now;
        }
        /* The next start is counted from the planned one, not from now, so polling time does not
           add to the interval. Only a cycle late by a whole millisecond or more resets the plan. */
        addNs(&cycle, intervalMs * 1000000LL);
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (msSince(&cycle, &now) > 0)
            cycle = now; /* behind: start the next cycle at once */
        else
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &cycle, NULL);
    }
    printf("%lld replies\n", replies);
    return 0;
}
