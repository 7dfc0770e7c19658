/*
 * Counts the system calls of a running process by attaching strace to it. start() launches the
 * tracer and returns only once every thread is seen to be traced, so that calls made afterwards
 * are counted; finish() stops it and reads its summary. The tracer's process id and the output
 * path carry over from one to the other, and finish() clears the id.
 */
#include "bench/communicator/CallCounter.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// How many threads `pid` has, and how many of them `tracer` traces.
struct Traced {
    size_t threads = 0;
    size_t traced = 0;
};

// Reads the kernel's own record under /proc. A process that is gone gives zero threads.
Traced tracedThreads(pid_t pid, pid_t tracer) {
    Traced result;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr)
        return result;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        ++result.threads;
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("TracerPid:", 0) == 0) {
                // Skips the ten characters of "TracerPid:"; atol passes over the white space that
                // follows.
                if (std::atol(line.c_str() + 10) == tracer)
                    ++result.traced;
                break;
            }
        }
    }
    closedir(dir);
    return result;
}

}  // namespace

bool CallCounter::start(pid_t traced, const std::string& output, std::string* error) {
    output_ = output;
    // Removes an earlier summary, so that finish() cannot read old counts if strace writes none.
    std::remove(output.c_str());
    const std::string target = std::to_string(traced);
    // -f takes in all threads, -c asks for a summary instead of a trace, and -U limits it to the
    // two columns finish() parses.
    std::vector<std::string> words{"strace", "-f",   "-c", "-U",  "calls,name",
                                   "-o",     output, "-p", target};
    // The pointers refer into `words`, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    const std::string errors = output + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawnp returns the error number itself, which is why strerror gets `failed` and not
    // errno.
    const int failed = posix_spawnp(&tracer_, "strace", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        tracer_ = -1;
        *error = "cannot run strace: " + std::string(std::strerror(failed));
        return false;
    }
    for (int i = 0; i < 200; ++i) {
        const Traced t = tracedThreads(traced, tracer_);
        // Without the first test a vanished process would pass as 0 == 0. The loop gives up after
        // 200 looks 25 ms apart, about 5 s.
        if (t.threads > 0 && t.traced == t.threads) {
            threads_ = t.threads;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    *error = "strace did not attach to every thread; see " + errors;
    finish(nullptr);
    return false;
}

bool CallCounter::finish(std::map<std::string, long>* calls) {
    // Also guards the kill below: an id of 0 or -1 would signal a whole group of processes.
    if (tracer_ <= 0)
        return false;
    // On SIGINT strace detaches and writes its summary; waiting for its exit makes sure the file
    // is complete before it is read.
    kill(tracer_, SIGINT);
    int status = 0;
    waitpid(tracer_, &status, 0);
    tracer_ = -1;
    if (calls == nullptr)
        return true;
    std::ifstream in(output_);
    bool any = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        long count = 0;
        std::string name;
        // Heading and ruler lines do not start with a number and drop out here; the total would
        // count everything twice. Counts are added to what the map already holds.
        if (!(words >> count >> name) || name == "total")
            continue;
        (*calls)[name] += count;
        any = true;
    }
    return any;
}
