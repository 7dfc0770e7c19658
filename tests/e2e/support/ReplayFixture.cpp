/*
 * Runs the replay tool against the daemon and turns its JSON lines into a Replayed result, and
 * finds the corpus files the tests play. The order matters in a replay: the tool starts first, the
 * daemon once the tool is ready, and the output is read after the tool has ended. Problems are
 * recorded as test failures without an exception, so a caller still gets a result, with status -1
 * when the tool did not start or end.
 */
#include "tests/e2e/support/ReplayFixture.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/TembroConfig.h"
#include "tests/support/ChildProcess.h"

namespace tembro::test {

namespace {
// A session plays for seconds; a slow build may take many times longer.
constexpr std::chrono::seconds kReplayWait{240};
const std::string kSessions = std::string(TEMBRO_TEST_SOURCE_DIR) + "/tests/sessions";
}  // namespace

std::string ReplayFixture::session(const std::string& name) {
    return kSessions + "/" + name + ".pcap";
}

std::vector<std::string> ReplayFixture::sessions() {
    std::vector<std::string> names;
    DIR* dir = opendir(kSessions.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string file = entry->d_name;
        const size_t dot = file.rfind(".pcap");
        // The suffix must close the name: "a.pcap" has its dot at 1 and 1 + 5 is its size of 6,
        // while "a.pcap.bak" is left out.
        if (dot != std::string::npos && dot + 5 == file.size()) {
            names.push_back(file.substr(0, dot));
        }
    }
    closedir(dir);
    // readdir promises no order; sorting keeps the list the same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::map<std::string, size_t>> ReplayFixture::mended(const std::string& name) {
    std::ifstream file(kSessions + "/" + name + ".mended");
    if (!file) {
        return std::nullopt;
    }
    std::map<std::string, size_t> counts;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream in(line);
        std::string client;
        size_t count = 0;
        std::string outcome;
        // The first word is the client, the second the count, and the rest of the line, spaces
        // included, the outcome: "A 3 timed out" stores 3 under "A timed out". Comments and lines
        // without all three parts are skipped.
        if (line.empty() || line[0] == '#' || !(in >> client >> count >> std::ws) ||
            !std::getline(in, outcome)) {
            continue;
        }
        counts[client + " " + outcome] = count;
    }
    return counts;
}

ReplayFixture::Replayed ReplayFixture::replay(const std::string& path,
                                              const std::vector<std::string>& options) {
    Replayed result;
    std::vector<std::string> args = options;
    args.push_back("--json");
    if (onDriver()) {
        args.push_back("--driver");
    }
    args.push_back(path);
    args.push_back(kTembroDevicePath);
    ChildProcess tool;
    if (!tool.start("tembroreplay", args, {}, ChildProcess::Collect::OutputAndErrors)) {
        ADD_FAILURE() << "tembroreplay did not start";
        return result;
    }
    // The daemon opens the link the tool provides, so it must not start before this line appears.
    // Without it the run still goes on below, to gather the tool's output.
    if (!tool.output().waitFor("ready ", kWait)) {
        ADD_FAILURE() << "tembroreplay did not open the link";
    } else {
        startDaemon();
    }
    const std::optional<int> status = tool.waitForExit(kReplayWait);
    for (const std::string& line : tool.output().lines()) {
        result.output += line + "\n";
    }
    if (!status) {
        ADD_FAILURE() << "tembroreplay did not end:\n" << result.output;
        return result;
    }
    result.status = *status;
    for (const std::string& line : tool.output().lines()) {
        if (line.empty() || line[0] != '{') {
            continue;
        }
        // With exceptions off, a broken line comes back as a discarded value and is reported as a
        // failure instead of ending the test by a throw.
        const nlohmann::json report = nlohmann::json::parse(line, nullptr, false);
        if (report.is_discarded()) {
            ADD_FAILURE() << "not JSON: " << line;
            continue;
        }
        result.records = report.value("records", size_t{0});
        result.playedSeconds = report.value("played_s", -1.0);
        for (const nlohmann::json& count : report["outcomes"]) {
            const std::string key =
                count["client"].get<std::string>() + " " + count["outcome"].get<std::string>();
            result.recorded[key] = count["recorded"].get<size_t>();
            result.now[key] = count["now"].get<size_t>();
        }
        for (const nlohmann::json& d : report["differences"]) {
            // Either side of a difference may be null, when only the other one has an outcome; it
            // then reads "none".
            auto side = [](const nlohmann::json& seen) {
                return seen.is_null() ? std::string("none")
                                      : seen["client"].get<std::string>() + ": " +
                                            seen["outcome"].get<std::string>();
            };
            result.differences.push_back(d["type"].get<std::string>() + " recorded: " +
                                         side(d["recorded"]) + " now: " + side(d["now"]));
        }
    }
    return result;
}

}  // namespace tembro::test
