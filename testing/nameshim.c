/* Preloaded into the program under test (LD_PRELOAD) to play a slow name
 * server: a look-up of the name in QUORVEL_SLOW_NAME takes
 * QUORVEL_SLOW_NAME_MS milliseconds (default 30000) and then fails as a
 * name server that does not answer would. Every other name is looked up as
 * usual; no outside network is ever asked.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef int (*getaddrinfo_fn)(const char *, const char *, const struct addrinfo *,
                              struct addrinfo **);

int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                struct addrinfo **res)
{
    const char *slow = getenv("QUORVEL_SLOW_NAME");
    if (node && slow && *slow && strcmp(node, slow) == 0) {
        const char *ms = getenv("QUORVEL_SLOW_NAME_MS");
        const long n = ms && *ms ? strtol(ms, NULL, 10) : 30000;
        struct timespec left = {n / 1000, (n % 1000) * 1000000L};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        return EAI_AGAIN;
    }
    static getaddrinfo_fn real;
    if (!real) {
        /* memcpy: ISO C has no cast from an object pointer to a function's. */
        void *sym = dlsym(RTLD_NEXT, "getaddrinfo");
        memcpy(&real, &sym, sizeof real);
    }
    return real(node, service, hints, res);
}
