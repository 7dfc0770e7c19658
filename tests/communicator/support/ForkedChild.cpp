/*
 * Forks a child whose standard output goes into a pipe, and reads that pipe to its end before
 * collecting the exit status. A child ended by a signal gives exited false and status -1.
 */
#include "tests/communicator/support/ForkedChild.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

ForkedResult ForkedChild::run(const std::function<void()>& body) {
    ForkedResult result;
    int out[2];
    if (pipe(out) != 0) {
        return result;
    }
    // Text still buffered here would be copied into the child and turn up in its output.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        dup2(out[1], STDOUT_FILENO);
        close(out[1]);
        body();
        std::fflush(stdout);
        _exit(0);
    }
    // While the parent held a write end, its read would never see the end.
    close(out[1]);
    char chunk[512];
    ssize_t n;
    while ((n = read(out[0], chunk, sizeof chunk)) > 0) {
        result.output.append(chunk, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exited = WIFEXITED(status);
    result.status = result.exited ? WEXITSTATUS(status) : -1;
    return result;
}

void ForkedChild::leaveNoDescriptorFree() {
    // The lowest free number becomes the limit.
    const int next = open("/dev/null", O_RDONLY);
    close(next);
    const rlimit none{static_cast<rlim_t>(next), static_cast<rlim_t>(next)};
    setrlimit(RLIMIT_NOFILE, &none);
}
