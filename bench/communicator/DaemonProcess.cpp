/*
 * Runs a command as a child process with an adjusted environment and redirected input and output.
 * The pid is kept until stop() ends and reaps the child; -1 means there is none, which makes a
 * repeated stop() harmless.
 */
#include "bench/communicator/DaemonProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

DaemonProcess::~DaemonProcess() {
    stop();
}

bool DaemonProcess::start(const std::vector<std::string>& command, const std::string& flagDir,
                          const std::string& logPath) {
    std::vector<char*> argv;
    for (const std::string& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);

    const std::string flags = "STOWAGE_DIR=" + flagDir;
    std::vector<char*> envp{const_cast<char*>(flags.c_str())};
    for (char** var = environ; *var != nullptr; ++var) {
        // An inherited setting is left out, so the child finds only the one put first; 12 is the
        // length of "STOWAGE_DIR=".
        if (std::strncmp(*var, "STOWAGE_DIR=", 12) != 0)
            envp.push_back(*var);
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const int failed = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // A failed spawn leaves the pid unspecified, and stop() must not signal it.
    if (failed != 0)
        child = -1;
    return failed == 0;
}

void DaemonProcess::stop() {
    if (child <= 0)
        return;
    kill(child, SIGTERM);
    // Blocks until the child has exited, however long that takes.
    waitpid(child, nullptr, 0);
    child = -1;
}
