// Starts a program and prints how long it took from its start to the map of
// its first top-level window on the X display, as the X server reports it,
// then ends the program. The time is taken outside the program, so the
// program needs nothing of its own for it.
//   quorvel-mapwatch PROGRAM [ARG]...   prints "mapped: MS"
#include <xcb/xcb.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

double nowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: quorvel-mapwatch PROGRAM [ARG]...\n");
        return 2;
    }
    xcb_connection_t *x = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x)) {
        std::fprintf(stderr, "quorvel-mapwatch: cannot reach the X display\n");
        return 1;
    }
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x);
    // Round trip, so that the server selects the events before the start.
    free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));

    const double start = nowMs();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("quorvel-mapwatch: fork");
        return 1;
    }
    if (child == 0) {
        execvp(argv[1], argv + 1);
        std::perror("quorvel-mapwatch: exec");
        _exit(127);
    }

    double mapped = -1;
    pollfd fd{xcb_get_file_descriptor(x), POLLIN, 0};
    while (mapped < 0) {
        if (waitpid(child, nullptr, WNOHANG) == child) {
            std::fprintf(stderr, "quorvel-mapwatch: %s ended before it mapped a window\n", argv[1]);
            return 1;
        }
        if (nowMs() - start > 30000) {
            std::fprintf(stderr, "quorvel-mapwatch: no window mapped within 30 s\n");
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return 1;
        }
        if (poll(&fd, 1, 100) < 0 && errno != EINTR)
            break;
        while (xcb_generic_event_t *e = xcb_poll_for_event(x)) {
            if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY && mapped < 0)
                mapped = nowMs() - start;
            free(e);
        }
    }
    std::printf("mapped: %.2f\n", mapped);
    std::fflush(stdout);
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    xcb_disconnect(x);
    return mapped < 0;
}
