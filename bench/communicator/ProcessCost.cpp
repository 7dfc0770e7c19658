#include "bench/communicator/ProcessCost.h"

#include <dirent.h>

#include <fstream>
#include <memory>
#include <string>

namespace {

// The value of a "name:\tvalue" line of a status file; 0 when it is missing.
uint64_t statusField(const std::string& file, const std::string& name) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() &&
            line[name.size()] == ':')
            return std::stoull(line.substr(name.size() + 1));
    }
    return 0;
}

}  // namespace

bool ProcessCost::sample(pid_t pid, ProcessCost& cost) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(tasks.c_str()), closedir);
    if (!dir)
        return false;
    cost = ProcessCost{};
    bool complete = true;
    while (const dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = tasks + "/" + entry->d_name;
        // The first field of schedstat is the thread's time on a CPU in
        // nanoseconds; utime and stime of stat count in 10 ms ticks, too
        // coarse for a process that should cost a thousandth of a core.
        std::ifstream schedstat(task + "/schedstat");
        uint64_t onCpuNs = 0;
        if (!(schedstat >> onCpuNs)) {
            complete = false;
            continue;
        }
        cost.cpuSeconds += static_cast<double>(onCpuNs) / 1e9;
        cost.contextSwitches += statusField(task + "/status", "voluntary_ctxt_switches") +
                                statusField(task + "/status", "nonvoluntary_ctxt_switches");
        ++cost.threads;
    }
    const std::string process = "/proc/" + std::to_string(pid);
    cost.residentKiB = statusField(process + "/status", "VmRSS");
    const std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir((process + "/fd").c_str()), closedir);
    if (!fds)
        return false;
    while (const dirent* entry = readdir(fds.get())) {
        if (entry->d_name[0] != '.')
            ++cost.descriptors;
    }
    return complete && cost.threads > 0;
}
