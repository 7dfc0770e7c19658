/*
 * Runs a program with its output piped into a LineLog. start() spawns the child and a reader
 * thread that fills the log until the pipe ends. Both waitForExit() and stop() go through reap(),
 * which collects the exit status once, keeps it, and joins the reader, so that the log is complete
 * when a status is returned.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

extern char** environ;

namespace tembro::test {

// Splits on white space, so an empty setting gives no words and the program itself becomes
// argv[0].
std::vector<std::string> launcherWords() {
    std::vector<std::string> words;
    std::istringstream in(TEMBRO_TEST_LAUNCHER);
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

std::string programPath(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    return std::string(TEMBRO_TEST_BIN_DIR) + "/" + name;
}

ChildProcess::~ChildProcess() {
    stop();
}

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         const Environment& env, Collect collect) {
    // pid_ keeps its value after the child has ended, so an object runs one child; only a failed
    // spawn leaves it free for another try.
    if (pid_ > 0) {
        return false;
    }
    std::vector<std::string> argv = launcherWords();
    argv.push_back(programPath(program));
    argv.insert(argv.end(), args.begin(), args.end());

    std::vector<std::string> envStrings;
    // Inherited entries that env also names are dropped, since with a key given twice it would be
    // up to the child which value counts.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const auto& kv : env) {
            overridden = overridden || kv.first == key;
        }
        if (!overridden) {
            envStrings.push_back(entry);
        }
    }
    for (const auto& kv : env) {
        envStrings.push_back(kv.first + "=" + kv.second);
    }

    // These pointers refer into argv and envStrings, which must not change until the spawn is
    // done.
    std::vector<char*> argvPtrs;
    for (auto& a : argv) {
        argvPtrs.push_back(a.data());
    }
    argvPtrs.push_back(nullptr);
    std::vector<char*> envPtrs;
    for (auto& e : envStrings) {
        envPtrs.push_back(e.data());
    }
    envPtrs.push_back(nullptr);

    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of other programs started meanwhile; a stray write
    // end would hold off the end of input. The copies dup2 makes for the child do not carry the
    // flag.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    if (collect == Collect::OutputAndErrors) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const int rc =
        posix_spawnp(&pid_, argvPtrs[0], &actions, nullptr, argvPtrs.data(), envPtrs.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must go, or the reader would never see the end of input.
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        pid_ = -1;
        return false;
    }
    status_.reset();
    reader_ = std::thread([this, fd = pipeFds[0]] {
        output_.readFrom(fd);
        close(fd);
    });
    return true;
}

std::optional<int> ChildProcess::reap(bool block) {
    // A pid can be waited for only once, so later calls answer from the kept status.
    if (status_ || pid_ <= 0) {
        return status_;
    }
    int raw = 0;
    const pid_t got = waitpid(pid_, &raw, block ? 0 : WNOHANG);
    if (got != pid_) {
        return std::nullopt;
    }
    // An exit with 3 gives 3; a death by SIGTERM, signal 15, gives 143.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    // The pipe closes when the child is gone: collect the last lines.
    if (reader_.joinable()) {
        reader_.join();
    }
    return status_;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Asked before the deadline is checked, so a zero timeout still notices a child that has
        // ended.
        if (auto status = reap(false)) {
            return status;
        }
        if (pid_ <= 0 || std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::stop() {
    // Once reaped, the pid may belong to another process and must not be signalled.
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGTERM);
        if (!waitForExit(std::chrono::seconds(10))) {
            kill(pid_, SIGKILL);
            reap(true);
        }
    }
    if (reader_.joinable()) {
        reader_.join();
    }
}

}  // namespace tembro::test
