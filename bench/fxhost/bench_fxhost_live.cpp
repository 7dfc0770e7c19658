// The live view's cost: the real fxhost renders the beat on the largest
// example layout at 60 frames/s and serves it to 0, 1 and 4 viewers (civetweb
// WebSocket clients in this process that acknowledge every frame, as the
// page does). Prints, per run: the frames rendered per second, the frames
// each viewer received per second and lost, and fxhost's CPU share; and the
// bytes of one frame on the wire. Nothing is asserted.
#include <civetweb.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; it passes our environment on to fxhost.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFps = 60;
constexpr int kSeconds = 10;
// Server-to-client WebSocket frames are unmasked: 2 bytes of header, 2 more
// for a payload of 126 to 65535 bytes.
size_t webSocketHeader(size_t payload) {
    // From 65536 bytes on, the length takes eight more bytes, hence 10; a payload of 125 bytes
    // needs 2 and one of 126 needs 4.
    return payload < 126 ? 2 : payload < 65536 ? 4 : 10;
}

// Filled in by civetweb's client thread while measure runs in another, hence the atomics. Its
// address is handed to the callback, so it must not move.
struct Viewer {
    mg_connection* connection = nullptr;
    std::atomic<long> frames{0};
    std::atomic<long> bytes{0};
    std::atomic<uint32_t> dropped{0};
    std::atomic<size_t> frameSize{0};
};

int onData(mg_connection* connection, int bits, char* data, size_t length, void* user) {
    Viewer& viewer = *static_cast<Viewer*>(user);
    // The low four bits hold the opcode. Shorter or non-binary messages are neither counted nor
    // acknowledged.
    if ((bits & 0x0f) == MG_WEBSOCKET_OPCODE_BINARY && length >= 12) {
        uint32_t dropped;
        // The count sits at bytes 8 to 11 and is copied out because the buffer need not be
        // aligned. Each message's value replaces the last, so it is taken as a running total.
        std::memcpy(&dropped, data + 8, sizeof dropped);
        viewer.dropped = dropped;
        viewer.frameSize = length;
        viewer.bytes += static_cast<long>(length);
        ++viewer.frames;
        static const char ack = 1;
        mg_websocket_client_write(connection, MG_WEBSOCKET_OPCODE_BINARY, &ack, 1);
    }
    // A non-zero return keeps the connection open.
    return 1;
}

// ok starts out false, so a run that ends early counts as failed.
struct Run {
    double rendered = 0;  // frames/s
    double cpu = 0;       // share of one core
    double receivedMin = 0;
    uint32_t droppedMax = 0;
    size_t frameSize = 0;
    bool ok = false;
};

// Starts fxhost with its output in a pipe, learns the port from it, connects the viewers and then
// reads until fxhost ends. The reading also keeps fxhost from blocking on a full pipe.
Run measure(int viewers) {
    Run run;
    int out[2];
    if (pipe(out) != 0) {
        return run;
    }
    const std::string seconds = std::to_string(kSeconds);
    const std::string fps = std::to_string(kFps);
    const char* argv[] = {FXHOST_PATH, PLUGIN_PATH, "--layout",      LAYOUT_PATH, "--signal",
                          "beat",      "--seconds", seconds.c_str(), "--fps",     fps.c_str(),
                          "--serve",   "0",         nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, FXHOST_PATH, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its writing end, or the reads below would never see the end of the
    // output.
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        return run;
    }
    // "live view: http://127.0.0.1:PORT/" comes right before the first frame.
    std::string text;
    int port = 0;
    char chunk[256];
    ssize_t n;
    // Text is gathered because one read may end in the middle of the line. If fxhost ends without
    // naming a port, the loop stops with port still 0.
    while (port == 0 && (n = read(out[0], chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<size_t>(n));
        const size_t at = text.find("live view: http://127.0.0.1:");
        // The prefix is 28 characters long. The slash after it shows that the number is complete:
        // without it, "4381" could be the start of 43812.
        if (at != std::string::npos && text.find('/', at + 28) != std::string::npos) {
            port = std::atoi(text.c_str() + at + 28);
        }
    }
    const Clock::time_point started = Clock::now();
    std::vector<std::unique_ptr<Viewer>> connected;
    // Each viewer is allocated on its own, so its address holds while the vector grows.
    for (int v = 0; v < viewers && port > 0; ++v) {
        auto viewer = std::make_unique<Viewer>();
        char error[256] = "";
        viewer->connection =
            mg_connect_websocket_client("127.0.0.1", port, 0, error, sizeof error, "/live", nullptr,
                                        &onData, nullptr, viewer.get());
        if (viewer->connection == nullptr) {
            std::fprintf(stderr, "viewer %d: %s\n", v, error);
        }
        // A viewer that failed to connect stays in the list and pulls the slowest rate down to 0.
        connected.push_back(std::move(viewer));
    }
    // Reads the rest of the output, until fxhost ends.
    while (read(out[0], chunk, sizeof chunk) > 0) {
    }
    close(out[0]);
    int status = 0;
    rusage usage{};
    // Collects the exit status and the resource use of this child alone, so earlier runs do not
    // add to its CPU time.
    wait4(pid, &status, 0, &usage);
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    // Closing ends the client threads, so the counters no longer change when they are read below.
    for (auto& viewer : connected) {
        if (viewer->connection != nullptr) {
            mg_close_connection(viewer->connection);
        }
    }
    const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                       usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && port > 0;
    // Relies on fxhost rendering all 600 frames however long it takes: 10 s gives 60 frames/s, 12
    // s gives 50.
    run.rendered = kSeconds * kFps / elapsed;
    run.cpu = cpu / elapsed;
    // With viewers, starts above any real rate so that the first one replaces it.
    run.receivedMin = viewers > 0 ? 1e9 : 0;
    for (auto& viewer : connected) {
        run.receivedMin = std::min(run.receivedMin, viewer->frames / elapsed);
        run.droppedMax = std::max(run.droppedMax, viewer->dropped.load());
        run.frameSize = std::max(run.frameSize, viewer->frameSize.load());
    }
    return run;
}

}  // namespace

int main() {
    // A viewer may acknowledge a frame just as fxhost closes the socket; the signal would then end
    // this process.
    signal(SIGPIPE, SIG_IGN);
    mg_init_library(0);
    std::printf("live view: %s, signal beat at %d frames/s for %d s per run\n", LAYOUT_PATH, kFps,
                kSeconds);
    std::printf("%-8s %12s %22s %16s %14s\n", "viewers", "rendered/s", "received/s (slowest)",
                "dropped (most)", "fxhost CPU");
    size_t frameSize = 0;
    for (int viewers : {0, 1, 4}) {
        const Run run = measure(viewers);
        if (!run.ok) {
            std::printf("%-8d fxhost did not run to its end\n", viewers);
            // A failed run leaves only its row behind, and the other viewer counts are still
            // measured.
            continue;
        }
        char received[32] = "-";
        char dropped[32] = "-";
        // Without viewers nothing is received, so both columns keep their dash.
        if (viewers > 0) {
            std::snprintf(received, sizeof received, "%.1f", run.receivedMin);
            std::snprintf(dropped, sizeof dropped, "%u", run.droppedMax);
        }
        std::printf("%-8d %12.1f %22s %16s %11.1f %% of a core\n", viewers, run.rendered, received,
                    dropped, 100.0 * run.cpu);
        // Keeps the largest message of all runs; the run without viewers adds 0.
        frameSize = std::max(frameSize, run.frameSize);
    }
    std::printf(
        "bytes per frame on the wire: %zu (%zu of message + %zu of WebSocket header; "
        "TCP/IP headers not counted)\n",
        frameSize + webSocketHeader(frameSize), frameSize, webSocketHeader(frameSize));
    std::printf(
        "target: %d frames/s with 4 viewers at under 10 %% of a core; viewers never "
        "lower the rendered rate\n",
        kFps);
    mg_exit_library();
    return 0;
}
