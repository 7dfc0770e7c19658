// Recorded sessions of the corpus (tests/sessions) that make sense on the
// controller's one core, replayed in the emulated controller: the replay
// tool plays the co-processor's side on the host end of the line in the
// simulator's place, the guest runs the client processes as the recording
// had them and takes the daemon's capture, and the capture, brought over
// the console, must give the outcomes the session records.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/CaptureCodec.h"
#include "protocol/CaptureReader.h"
#include "protocol/FrameCodec.h"
#include "tests/device/ControllerFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace tembro::test {
namespace {

using Bytes = std::vector<uint8_t>;

const std::string kSessions = std::string(TEMBRO_TEST_SOURCE_DIR) + "/tests/sessions";

// A session that runs in the controller, and the client processes its
// "device:" line asks for.
struct DeviceSession {
    std::string name;
    // (client, whether its process is stopped while the session plays)
    std::vector<std::pair<std::string, bool>> processes;
};

void PrintTo(const DeviceSession& session, std::ostream* out) {
    *out << session.name;
}

// The sessions whose description has "device: CLIENT listening|stopped, ...".
std::vector<DeviceSession> deviceSessions() {
    std::vector<DeviceSession> sessions;
    DIR* dir = opendir(kSessions.c_str());
    if (dir == nullptr) {
        return sessions;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string file = entry->d_name;
        if (file.size() < 4 || file.compare(file.size() - 4, 4, ".txt") != 0) {
            continue;
        }
        std::ifstream about(kSessions + "/" + file);
        for (std::string line; std::getline(about, line);) {
            if (line.compare(0, 8, "device: ") != 0) {
                continue;
            }
            DeviceSession session{file.substr(0, file.size() - 4), {}};
            std::istringstream words(line.substr(8));
            std::string client;
            std::string how;
            while (words >> client >> how) {
                if (!how.empty() && how.back() == ',') {
                    how.pop_back();
                }
                session.processes.emplace_back(client, how == "stopped");
            }
            sessions.push_back(session);
        }
    }
    closedir(dir);
    return sessions;
}

// The capture without the records of `type`.
Bytes without(const Bytes& file, uint16_t type) {
    Bytes kept(file.begin(), file.begin() + static_cast<ptrdiff_t>(std::min(
                                                file.size(), capture::kGlobalHeaderLength)));
    CaptureReader reader;
    const bool read = reader.read(file.data(), file.size(), [&](const capture::Record& record) {
        if (record.length < 2 || tembro::frame::readType(record.bytes) != type) {
            kept.insert(kept.end(), record.whole, record.whole + record.wholeLength);
        }
    });
    EXPECT_TRUE(read) << reader.fault();
    return kept;
}

std::string text(ChildProcess& program) {
    std::string all;
    for (const std::string& line : program.output().lines()) {
        all += line + "\n";
    }
    return all;
}

class ReplayInTheController : public ControllerFixture,
                              public ::testing::WithParamInterface<DeviceSession> {};

TEST_P(ReplayInTheController, GivesTheOutcomesTheSessionRecords) {
    const DeviceSession& session = GetParam();
    for (const auto& [client, stopped] : session.processes) {
        guestOk("tembroclient -l " + client + " >/dev/null 2>&1 & echo $! >/tmp/" + client +
                ".pid");
        waitInGuest("test -S /tmp/tc_2_" + client);
        if (stopped) {
            guestOk("kill -STOP $(cat /tmp/" + client + ".pid)");
        }
    }
    guestOk(
        "rm -f /tmp/replay.pcap; tembroclient capture -w /tmp/replay.pcap"
        " 2>/tmp/capture.err & echo $! >/tmp/capture.pid");
    waitInGuest("test -s /tmp/replay.pcap");

    // The replay tool takes the simulator's end of the line while it plays.
    const std::string recorded = kSessions + "/" + session.name + ".pcap";
    sim->close();
    ChildProcess replay;
    ASSERT_TRUE(replay.start("tembroreplay",
                             {"--coprocessor-only", "--line", recorded, controller->linePath()}, {},
                             ChildProcess::Collect::OutputAndErrors));
    const std::optional<int> played = replay.waitForExit(kWait);
    std::string error;
    ASSERT_TRUE(sim->openLine(controller->linePath(), &error)) << error;
    ASSERT_EQ(played, 0) << text(replay);

    // Everything the session sent has been dispatched once a frame nobody
    // takes after it has been.
    static uint16_t probe = 0x0E00;
    ++probe;
    char expected[64];
    snprintf(expected, sizeof expected, "no callback for type %04X", probe);
    ASSERT_TRUE(sim->sendFrame(probe, {}));
    waitInGuest("grep -q '" + std::string(expected) + "' /var/log/tembrocommd.log");
    for (const auto& [client, stopped] : session.processes) {
        guestOk("kill -CONT $(cat /tmp/" + client + ".pid); kill $(cat /tmp/" + client + ".pid)");
    }
    guestOk("kill $(cat /tmp/capture.pid); wait $(cat /tmp/capture.pid); cat /tmp/capture.err");

    const TempDir here("tembro-dr");
    const std::string now = here.file("replay.pcap");
    const Bytes taken = without(guestFile("/tmp/replay.pcap"), probe);
    std::ofstream(now, std::ios::binary)
        .write(reinterpret_cast<const char*>(taken.data()),
               static_cast<std::streamsize>(taken.size()));
    ChildProcess compare;
    ASSERT_TRUE(compare.start("tembroreplay", {"--compare", now, recorded}, {},
                              ChildProcess::Collect::OutputAndErrors));
    EXPECT_EQ(compare.waitForExit(kWait), 0) << text(compare);
}

INSTANTIATE_TEST_SUITE_P(Sessions, ReplayInTheController, ::testing::ValuesIn(deviceSessions()),
                         [](const ::testing::TestParamInfo<DeviceSession>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 c = c == '-' ? '_' : c;
                             }
                             return name;
                         });

}  // namespace
}  // namespace tembro::test
