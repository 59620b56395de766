// Start-up of a program on an X server: the time from starting it to its first top-level
// window being mapped, taken from the MapNotify event (no polling), and its resident memory
// one second later.
//   bench-map-watch PROGRAM [ARGS...]
// prints: map_ms <milliseconds> rss_kb <kilobytes>

#include <xcb/xcb.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

double monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

long residentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kb = -1;
            status >> kb;
            return kb;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

// Blocks until a child of the root window is mapped; false if the connection breaks.
bool waitForTopLevelMap(xcb_connection_t *connection, xcb_window_t root)
{
    while (xcb_generic_event_t *event = xcb_wait_for_event(connection)) {
        const bool mapped = (event->response_type & 0x7F) == XCB_MAP_NOTIFY
            && reinterpret_cast<xcb_map_notify_event_t *>(event)->event == root;
        std::free(event);
        if (mapped)
            return true;
    }
    return false;
}

void stopChild(pid_t pid)
{
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "cannot connect to the X server\n");
        return 1;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    // Checked, so the selection is in force before the program starts.
    if (xcb_generic_error_t *error = xcb_request_check(
            connection, xcb_change_window_attributes_checked(connection, root, XCB_CW_EVENT_MASK, &mask))) {
        std::fprintf(stderr, "cannot watch the root window (error %d)\n", error->error_code);
        return 1;
    }

    const double start = monotonicMs();
    pid_t pid = 0;
    if (const int error = posix_spawn(&pid, argv[1], nullptr, nullptr, argv + 1, environ)) {
        std::fprintf(stderr, "cannot start %s: %s\n", argv[1], std::strerror(error));
        return 1;
    }
    if (!waitForTopLevelMap(connection, root)) {
        stopChild(pid);
        std::fprintf(stderr, "lost the X server before a window was mapped\n");
        return 1;
    }
    const double mapped = monotonicMs();
    sleep(1);
    const long rss = residentKb(pid);
    stopChild(pid);
    xcb_disconnect(connection);
    std::printf("map_ms %.3f rss_kb %ld\n", mapped - start, rss);
    return 0;
}
