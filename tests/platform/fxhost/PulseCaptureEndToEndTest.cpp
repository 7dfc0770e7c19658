// fxhost on live sound: a PulseAudio server of the test's own (user mode, two
// null sinks, "tone" and "other", whose monitors are the sources), tones
// played into it with pacat, and the real fxhost capturing from it.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawn so that children see the variables set in SetUp.
extern char** environ;

namespace {

// A file that does not exist yet reads as empty, which lets waitUntil poll for output before the
// program has created it.
std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Starts `command` with /bin/sh; returns its process id.
pid_t start(const std::string& command) {
    pid_t pid = -1;
    // Commands for long-running programs begin with exec, so the program replaces the shell and
    // the returned id is its own; a SIGTERM then reaches it and not just the shell.
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    EXPECT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    return pid;
}

// Waits for the process and reaps it. Death by a signal gives -1, so a crash cannot pass for exit
// status 0.
int finish(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits (up to two minutes, for loaded machines) until `done` holds.
template <typename Done>
bool waitUntil(Done done) {
    // 1200 tries 100 ms apart make the two minutes; the time `done` itself takes comes on top.
    for (int tries = 0; tries < 1200; ++tries) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

class PulseCaptureEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // TearDown runs even after a skip, with `dir` still empty and `server` still -1, which is
        // why it tests both.
        if (access("/usr/bin/pulseaudio", X_OK) != 0 || access("/usr/bin/pacat", X_OK) != 0) {
            GTEST_SKIP() << "pulseaudio and pacat (pulseaudio-utils) are not installed";
        }
        char pattern[] = "/tmp/fxhost-pulse-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        ASSERT_EQ(mkdir((dir + "/run").c_str(), 0700), 0);
        {
            // The inner block closes the script, and so flushes it, before the server is started
            // to read it.
            std::ofstream script(dir + "/server.pa");
            script << "load-module module-native-protocol-unix socket=" << dir
                   << "/native auth-anonymous=1\n"
                   << "load-module module-null-sink sink_name=tone\n"
                   << "load-module module-null-sink sink_name=other\n"
                   << "set-default-source other.monitor\n";
        }
        // The server and every client of this test keep to the directory.
        setenv("HOME", dir.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
        setenv("PULSE_SERVER", ("unix:" + dir + "/native").c_str(), 1);
        // -n keeps the system's default script out, so only the two null sinks exist and no sound
        // hardware is needed. The idle time of -1 keeps the server up while no client is
        // connected. The environment must be set before this, as the child takes its copy when it
        // is spawned.
        server = start("exec pulseaudio --daemonize=no -n -F '" + dir +
                       "/server.pa' --exit-idle-time=-1 --use-pid-file=no --log-target=stderr "
                       "2>'" +
                       dir + "/server.log'");
        // The process existing is not enough: pactl succeeds only once the server answers on its
        // socket.
        ASSERT_TRUE(waitUntil([] { return std::system("pactl info >/dev/null 2>&1") == 0; }))
            << readFile(dir + "/server.log");
    }

    void TearDown() override {
        // Players are stopped before the server they are connected to. One that has already ended
        // can still be waited for, as nothing else reaps it.
        for (pid_t pid : players) {
            kill(pid, SIGTERM);
            finish(pid);
        }
        if (server > 0) {
            kill(server, SIGTERM);
            finish(server);
        }
        if (!dir.empty()) {
            std::system(("rm -rf '" + dir + "'").c_str());
        }
        unsetenv("PULSE_SERVER");
    }

    // Plays a steady sine of `hz` into `sink` for a minute.
    void play(const std::string& sink, double hz) {
        // Naming the file after the sink keeps two tones played at once from overwriting each
        // other.
        const std::string file = dir + "/" + sink + ".raw";
        {
            std::ofstream raw(file, std::ios::binary);
            const int rate = 44100;
            for (long i = 0; i < 60L * rate; ++i) {
                // The peak is half of full scale, about 16384, which the expected bin value of 229
                // relies on.
                const int16_t s = static_cast<int16_t>(
                    std::lround(0.5 * 32767.0 * std::sin(2.0 * M_PI * hz * i / rate)));
                // The low byte goes first on any machine, to match the s16le given to pacat.
                raw.put(static_cast<char>(s & 0xff)).put(static_cast<char>((s >> 8) & 0xff));
            }
        }
        players.push_back(
            start("exec pacat --raw --format=s16le --rate=44100 --channels=1 "
                  "--device=" +
                  sink + " '" + file + "'"));
    }

    // Returns without waiting, so a test can act during the run; it must call finish on the id to
    // get the exit status. Each run overwrites stdout and stderr in the test's directory.
    pid_t fxhost(const std::string& args) {
        return start("exec " FXHOST_PATH " " PLUGIN_PATH " --layout " TEMBRO_TEST_SOURCE_DIR
                     "/layouts/nine.json " +
                     args + " >'" + dir + "/stdout' 2>'" + dir + "/stderr'");
    }

    // The bins of each frame of the dump, as byte values.
    std::vector<std::vector<int>> dumpedBins() {
        std::vector<std::vector<int>> frames;
        std::istringstream lines(readFile(dir + "/frames.txt"));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string word;
            std::string hex;
            // The bins are the fourth word of a line, two hex digits each: "e5" is 229. A line
            // with fewer words gives an empty frame, not a shorter list of frames.
            words >> word >> word >> word >> hex;
            std::vector<int> bins;
            for (size_t b = 0; b + 1 < hex.size(); b += 2) {
                bins.push_back(std::stoi(hex.substr(b, 2), nullptr, 16));
            }
            frames.push_back(bins);
        }
        return frames;
    }

    std::string dir;
    pid_t server = -1;
    std::vector<pid_t> players;
};

TEST_F(PulseCaptureEndToEndTest, ListsTheSourcesAndMarksTheDefault) {
    ASSERT_EQ(finish(start("exec " FXHOST_PATH " --list-sources >'" + dir + "/stdout' 2>&1")), 0)
        << readFile(dir + "/stdout");
    const std::string listing = readFile(dir + "/stdout");
    // The two characters before a name tell the sources apart: spaces for an ordinary one, an
    // asterisk for the default, which server.pa sets to other.monitor.
    EXPECT_NE(listing.find("\n  tone.monitor  "), std::string::npos) << listing;
    EXPECT_NE(listing.find("\n* other.monitor  "), std::string::npos) << listing;
}

TEST_F(PulseCaptureEndToEndTest, TheBinsPeakWhereTheToneIs) {
    // 1125 Hz lies in bin 4, 3125 Hz in bin 12; amplitude 0.5 reads 229.
    play("tone", 1125.0);
    // Both tones play throughout, so capturing the wrong source shows as a peak in the wrong bin
    // rather than as silence.
    play("other", 3125.0);
    struct Case {
        const char* audio;
        size_t bin;
    };
    // Without a name, "pulse" takes the default source, other.monitor, and so must find the tone
    // in bin 12.
    const Case cases[] = {{"pulse:tone.monitor", 4}, {"pulse", 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.audio);
        ASSERT_EQ(finish(fxhost(std::string("--audio ") + c.audio + " --frames 30 --dump '" + dir +
                                "/frames.txt'")),
                  0)
            << readFile(dir + "/stderr");
        const auto frames = dumpedBins();
        ASSERT_EQ(frames.size(), 30u);
        // The first block still holds the silence before the capture.
        for (size_t f = 5; f < frames.size(); ++f) {
            ASSERT_EQ(frames[f].size(), 32u);
            EXPECT_NEAR(frames[f][c.bin], 229, 3) << "frame " << f;
            for (size_t b = 0; b < 32; ++b) {
                if (b != c.bin) {
                    // With a peak of 229, each other bin must stay below 169, so a tone smeared
                    // over its neighbours fails too.
                    EXPECT_LT(frames[f][b], frames[f][c.bin] - 60) << "frame " << f << " bin " << b;
                }
            }
        }
    }
}

TEST_F(PulseCaptureEndToEndTest, ASourceThatGoesAwayGivesNoSignalAndIsNotReplaced) {
    play("tone", 1125.0);
    play("other", 3125.0);
    // Not waited for yet, since the source has to vanish mid-run; 150 frames at 30 fps leave about
    // five seconds for that.
    const pid_t run =
        fxhost("--audio pulse:tone.monitor --frames 150 --term --dump '" + dir + "/frames.txt'");
    // Waiting for frame 10 ensures that frame 8, checked below for the tone, was made while the
    // source was still there.
    ASSERT_TRUE(waitUntil([this] {
        return readFile(dir + "/stdout").find("frame 10/150") != std::string::npos;
    })) << readFile(dir + "/stderr");
    // The first column of the short listing is the module's index. Unloading the null sink takes
    // its monitor, the captured source, with it.
    ASSERT_EQ(std::system("pactl unload-module "
                          "$(pactl list short modules | awk '/sink_name=tone/ {print $1}')"),
              0);
    // Losing the source is not an error: the run completes all its frames and exits with 0.
    ASSERT_EQ(finish(run), 0) << readFile(dir + "/stderr");

    EXPECT_NE(readFile(dir + "/stderr")
                  .find("fxhost: pulse source tone.monitor: no signal (the source is gone)"),
              std::string::npos)
        << readFile(dir + "/stderr");
    const std::string terminal = readFile(dir + "/stdout");
    EXPECT_NE(terminal.find(", no signal"), std::string::npos);
    EXPECT_NE(terminal.find("frames: 150 at 30 fps"), std::string::npos) << terminal;
    // The tone was there, then silence: never the other source's tone.
    const auto frames = dumpedBins();
    ASSERT_EQ(frames.size(), 150u);
    EXPECT_NEAR(frames[8][4], 229, 3);
    // The moment of the unload varies, so the frames between are not checked; frame 100 is more
    // than three seconds into the run. Exact zeros are required, as a switch to the default source
    // would put the other tone in bin 12.
    for (size_t f = 100; f < frames.size(); ++f) {
        for (size_t b = 0; b < 32; ++b) {
            EXPECT_EQ(frames[f][b], 0) << "frame " << f << " bin " << b;
        }
    }
}

}  // namespace
