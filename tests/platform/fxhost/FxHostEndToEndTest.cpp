// Runs the real fxhost program on the real plug-in and checks what comes out
// against expectations worked out here from the layout's geometry, the host's
// bin scaling and the effect's behaviour (bars from the bottom, colours in
// runs from the left, one fade to black, then ids only).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct RunResult {
    int status;
    std::string out;
    std::string err;
};

struct Record {
    int id;
    std::string colour;  // "rrggbb", or "-" for an id only
    int transTime;
};

struct Frame {
    std::string bins;
    std::vector<Record> records;
};

// Raw PCM of a sine of `hz` at amplitude `amplitude` on the first channel;
// the other channels carry `others` times the same sine.
std::string tone(const std::string& format, int rate, int channels, double seconds, double hz,
                 double amplitude, double others) {
    std::string bytes;
    const long n = std::lround(seconds * rate);
    for (long i = 0; i < n; ++i) {
        const double value = amplitude * std::sin(2.0 * 3.14159265358979323846 * hz * i / rate);
        for (int c = 0; c < channels; ++c) {
            const double v = c == 0 ? value : value * others;
            if (format == "s16le") {
                const int16_t s = static_cast<int16_t>(std::lround(v * 32767.0));
                bytes += static_cast<char>(s & 0xff);
                bytes += static_cast<char>((s >> 8) & 0xff);
            } else if (format == "u8") {
                bytes += static_cast<char>(std::lround(128.0 + v * 127.0));
            } else {
                const float f = static_cast<float>(v);
                uint32_t bits;
                std::memcpy(&bits, &f, sizeof bits);
                for (int b = 0; b < 4; ++b) {
                    bytes += static_cast<char>((bits >> (8 * b)) & 0xff);
                }
            }
        }
    }
    return bytes;
}

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class FxHostEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/fxhost-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // Runs fxhost with `args`; `feed`, when given, is a shell command whose
    // output is piped into it.
    RunResult fxhost(const std::string& args, const std::string& feed = "") {
        const std::string out = dir + "/stdout";
        const std::string err = dir + "/stderr";
        const std::string command = (feed.empty() ? "" : feed + " | ") +
                                    std::string(TEMBRO_TEST_LAUNCHER) + " " FXHOST_PATH " " + args +
                                    " >'" + out + "' 2>'" + err + "'";
        const int status = std::system(command.c_str());
        return RunResult{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out),
                         readFile(err)};
    }

    static std::string layout(const std::string& name) {
        return std::string(TEMBRO_TEST_SOURCE_DIR) + "/layouts/" + name;
    }

    std::vector<Frame> frames() {
        std::vector<Frame> result;
        std::istringstream lines(readFile(dir + "/frames.txt"));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string word;
            Frame frame;
            long number = 0;
            int count = 0;
            words >> word >> number >> word >> frame.bins >> word >> count;
            EXPECT_EQ(number, static_cast<long>(result.size()));
            while (words >> word) {
                const size_t equals = word.find('=');
                const size_t slash = word.find('/');
                Record record{std::stoi(word.substr(0, equals)),
                              word.substr(equals + 1, slash - equals - 1),
                              slash == std::string::npos ? 0 : std::stoi(word.substr(slash + 1))};
                frame.records.push_back(record);
            }
            EXPECT_EQ(frame.records.size(), static_cast<size_t>(count));
            result.push_back(frame);
        }
        return result;
    }

    std::string dir;
};

TEST_F(FxHostEndToEndTest, DescribesThePluginAndItsSetUp) {
    const RunResult run = fxhost(PLUGIN_PATH " --layout " + layout("nine.json"));
    ASSERT_EQ(run.status, 0) << run.err;
    const char* const expected[] = {
        "registerPlugin returned 282",
        "1 identifier (36): 3d7b91c0-5e2a-4f86-9c1d-a04b7e6f2318",
        "2 name (18): Retro Bar Spectrum",
        "7 kind (6): tembro",
        "9 panels, rotation 0",
        "initPlugin returned 0, FFT bins asked for: 32",
        "slices: 5 (panel ids bottom to top)",
        // The pyramid's columns, each from its lowest panel up.
        "slice 0: 310\n",
        "slice 1: 52 68\n",
        "slice 2: 4401 733 2020\n",
        "slice 3: 9 15\n",
        "slice 4: 1207\n",
        "binMapping (bin -> slot):",
    };
    for (const char* line : expected) {
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    }
}

TEST_F(FxHostEndToEndTest, ASteadyToneLightsOneColumn) {
    // 1125 Hz lies in the host's bin 4 (250 Hz per bin). With five slices the
    // bins fold by powers of 32^(1/5) = 2: bin 4 (4 < 4 + 1 <= 8) feeds slot
    // 2, the pyramid's middle column. Its colour: slice 2 of 5 over 3
    // colours, 2 / 5 * 3 = 1.2, so colour 1.
    const RunResult run =
        fxhost(PLUGIN_PATH " --layout " + layout("nine.json") +
               " --palette '#110000,#00ee00,#0000dd' --signal tone:1125 --frames 6 --dump " + dir +
               "/frames.txt");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<Frame> got = frames();
    ASSERT_EQ(got.size(), 6u);
    const std::vector<int> layoutOrder = {310, 52, 4401, 9, 1207, 68, 733, 15, 2020};
    const std::set<int> column = {4401, 733, 2020};

    // The first frame: every panel black with transition 1, in layout order.
    ASSERT_EQ(got[0].records.size(), layoutOrder.size());
    for (size_t i = 0; i < layoutOrder.size(); ++i) {
        EXPECT_EQ(got[0].records[i].id, layoutOrder[i]);
        EXPECT_EQ(got[0].records[i].colour, "000000");
        EXPECT_EQ(got[0].records[i].transTime, 1);
    }
    for (size_t f = 1; f < got.size(); ++f) {
        EXPECT_EQ(got[f].bins.substr(8, 2), "e5") << "frame " << f;  // bin 4 at -6 dB
        ASSERT_EQ(got[f].records.size(), layoutOrder.size()) << "frame " << f;
        for (const Record& r : got[f].records) {
            if (column.count(r.id) != 0) {
                EXPECT_EQ(r.colour, "00ee00") << "frame " << f << " panel " << r.id;
                EXPECT_EQ(r.transTime, 1);
            } else if (f == 1) {
                EXPECT_EQ(r.colour, "000000") << "panel " << r.id;
                EXPECT_EQ(r.transTime, 5);
            } else {
                EXPECT_EQ(r.colour, "-") << "frame " << f << " panel " << r.id;
            }
        }
    }
}

TEST_F(FxHostEndToEndTest, TheBeatMovesBarsThatFollowTheRules) {
    const RunResult run = fxhost(PLUGIN_PATH " --layout " + layout("wall30.json") +
                                 " --signal beat --seconds 3 --dump " + dir + "/frames.txt");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<Frame> got = frames();
    ASSERT_EQ(got.size(), 90u);
    // wall30: column c holds 100 + c at the bottom and 115 + c above it;
    // colours in runs over 15 slices of the layout's 4 colours.
    const char* const palette[] = {"3000ff", "00ffa0", "ffe000", "ff2000"};
    std::map<int, bool> lit;
    int lightings = 0;
    int fades = 0;
    for (size_t f = 1; f < got.size(); ++f) {
        ASSERT_EQ(got[f].records.size(), 30u);
        std::set<int> seen;
        std::map<int, bool> litNow;
        for (const Record& r : got[f].records) {
            ASSERT_TRUE(r.id >= 100 && r.id < 130) << r.id;
            EXPECT_TRUE(seen.insert(r.id).second) << "panel " << r.id << " twice in frame " << f;
            const int slice = (r.id - 100) % 15;
            if (r.colour == "-") {
                // Only a panel that is already dark is left alone.
                EXPECT_FALSE(lit[r.id]) << "frame " << f << " panel " << r.id;
                litNow[r.id] = false;
            } else if (r.colour == "000000") {
                // The fade comes once: after the first frame or after light.
                EXPECT_EQ(r.transTime, 5);
                EXPECT_TRUE(f == 1 || lit[r.id]) << "frame " << f << " panel " << r.id;
                litNow[r.id] = false;
                ++fades;
            } else {
                EXPECT_EQ(r.colour, palette[slice * 4 / 15]) << "frame " << f << " panel " << r.id;
                EXPECT_EQ(r.transTime, 1);
                litNow[r.id] = true;
                lightings += lit[r.id] ? 0 : 1;
            }
        }
        // Bars grow from the bottom: an upper panel is never lit alone.
        for (int c = 0; c < 15; ++c) {
            EXPECT_FALSE(litNow[115 + c] && !litNow[100 + c]) << "frame " << f << " column " << c;
        }
        lit = litNow;
    }
    // The music moves the bars: panels light up and go dark again and again.
    EXPECT_GT(lightings, 30);
    EXPECT_GT(fades, 60);
}

TEST_F(FxHostEndToEndTest, RefusesBadInputClearly) {
    {
        std::ofstream file(dir + "/dup.json");
        file << R"({"panels": [{"id": 5, "centroid": [0, 0]}, {"id": 5, "centroid": [1, 0]}]})";
    }
    struct Case {
        std::string args;
        const char* message;
    };
    const Case cases[] = {
        {NOT_A_PLUGIN_PATH " --layout " + layout("nine.json"),
         "missing entry point(s) getPluginFrame, pluginCleanup"},
        {PLUGIN_PATH " --layout " + dir + "/none.json", "cannot open layout file"},
        {PLUGIN_PATH " --layout " + layout("../CMakeLists.txt"), "not valid JSON"},
        {PLUGIN_PATH " --layout " + dir + "/dup.json", "duplicate panel id 5"},
        {PLUGIN_PATH " --layout " + layout("nine.json") + " --palette '#ff0000,blue'",
         "palette entry 2 'blue'"},
        {PLUGIN_PATH " --layout " + layout("nine.json") + " --replay " + layout("nine.json"),
         "not a recording"},
        {PLUGIN_PATH " --layout " + layout("nine.json") + " --replay " + dir + "/none.bins",
         "cannot read"},
    };
    for (const Case& c : cases) {
        const RunResult run = fxhost(c.args);
        EXPECT_EQ(run.status, 1) << c.args;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.args << "\n" << run.err;
        EXPECT_EQ(run.out.find("initPlugin"), std::string::npos) << c.args;
    }
}

TEST_F(FxHostEndToEndTest, AReplayOfARecordedSessionDumpsTheSameFrames) {
    {
        std::ofstream raw(dir + "/tone.raw", std::ios::binary);
        raw << tone("s16le", 44100, 2, 1.0, 3300.0, 0.3, 1.0);
    }
    struct Case {
        std::string input;
        std::string feed;
        size_t frames;
    };
    // A live stream cannot be run again otherwise; 60 frames/s checks that the
    // rate comes back with the bins.
    const Case cases[] = {
        {"--signal beat --seconds 2 --fps 60", "", 120},
        {"--audio -", "cat '" + dir + "/tone.raw'", 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const std::string base = PLUGIN_PATH " --layout " + layout("wide120.json");
        RunResult run = fxhost(base + " " + c.input + " --record " + dir + "/session.bins" +
                                   " --dump " + dir + "/frames.txt",
                               c.feed);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("recording: " + dir + "/session.bins (" + std::to_string(c.frames) +
                               " frame(s))"),
                  std::string::npos)
            << run.out;
        const std::string session = readFile(dir + "/frames.txt");
        ASSERT_EQ(frames().size(), c.frames);

        run = fxhost(base + " --replay " + dir + "/session.bins --dump " + dir + "/frames.txt");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(readFile(dir + "/frames.txt") == session) << "the replay's dump differs";

        // The first frames of a replay are the session's first frames.
        run = fxhost(base + " --replay " + dir + "/session.bins --frames 7 --dump " + dir +
                     "/frames.txt");
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string seven = readFile(dir + "/frames.txt");
        ASSERT_EQ(frames().size(), 7u);
        EXPECT_EQ(session.compare(0, seven.size(), seven), 0);
    }
    // A session killed while it wrote: the whole frames replay, with a warning.
    {
        std::ofstream cut(dir + "/session.bins", std::ios::binary | std::ios::app);
        cut << "abc";
    }
    const RunResult run = fxhost(PLUGIN_PATH " --layout " + layout("wide120.json") + " --replay " +
                                 dir + "/session.bins");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("the last frame is cut short (3 of 32 bytes); replaying the 30 whole"),
              std::string::npos)
        << run.err;
}

TEST_F(FxHostEndToEndTest, RendersRawAudioPipedInAsItComes) {
    // 1125 Hz lies in bin 4. Amplitude 0.5 reads 229 (e5); on one channel of
    // two, averaged to 0.25, it reads 203 (cb). Frames come every rate / 30
    // samples; a stream's frame looks at the latest 2048 samples (4096 at 96
    // kHz), so from frame 2 on the block holds nothing but the tone.
    struct Case {
        std::string options;
        std::string format;
        int rate;
        int channels;
        double others;
        int level;
    };
    const Case cases[] = {
        {"", "s16le", 44100, 2, 1.0, 229},
        {"", "s16le", 44100, 2, 0.0, 203},
        {"--sample-format FLOAT_LE --rate 96000 --channels 1", "f32le", 96000, 1, 0.0, 229},
        {"--sample-format u8 --rate 48000 --channels 3", "u8", 48000, 3, 1.0, 229},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format + " " + std::to_string(c.rate) + " Hz, " +
                     std::to_string(c.channels) + " channel(s)");
        {
            std::ofstream raw(dir + "/tone.raw", std::ios::binary);
            raw << tone(c.format, c.rate, c.channels, 0.5, 1125.0, 0.5, c.others);
        }
        const RunResult run =
            fxhost(PLUGIN_PATH " --layout " + layout("nine.json") + " --audio - " + c.options +
                       " --dump " + dir + "/frames.txt",
                   "cat '" + dir + "/tone.raw'");
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<Frame> got = frames();
        ASSERT_EQ(got.size(), 15u) << "half a second at 30 fps";
        for (size_t f = 2; f < got.size(); ++f) {
            const int level = std::stoi(got[f].bins.substr(8, 2), nullptr, 16);
            EXPECT_NEAR(level, c.level, 1) << "frame " << f;
            for (size_t b = 0; b < 32; ++b) {
                if (b != 4) {
                    EXPECT_LT(std::stoi(got[f].bins.substr(2 * b, 2), nullptr, 16), level - 60)
                        << "frame " << f << " bin " << b;
                }
            }
        }
        EXPECT_NE(run.out.find("frames: 15 at 30 fps"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("ended at end of input"), std::string::npos) << run.out;
    }
}

TEST_F(FxHostEndToEndTest, AnInterruptEndsALiveRunCleanly) {
    std::vector<std::string> words;
    {
        std::istringstream launcher(TEMBRO_TEST_LAUNCHER);
        std::string word;
        while (launcher >> word) {
            words.push_back(word);
        }
    }
    for (const char* arg : {FXHOST_PATH, PLUGIN_PATH, "--layout"}) {
        words.push_back(arg);
    }
    words.push_back(layout("single.json"));
    for (const char* arg : {"--audio", "-", "--term", "--columns", "8"}) {
        words.push_back(arg);
    }
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);

    int input[2];
    int output[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    ASSERT_EQ(spawned, 0);

    // A fifth of a second of tone (well within the pipe's room), and the
    // input stays open: only the interrupt can end the run.
    const std::string audio = tone("s16le", 44100, 2, 0.2, 1125.0, 0.5, 1.0);
    ASSERT_EQ(write(input[1], audio.data(), audio.size()), static_cast<ssize_t>(audio.size()));
    std::string out;
    // Reads the output until it holds `marker` (or, with an empty marker,
    // until it ends); false when that does not happen in a generous time.
    auto readUntil = [&](const std::string& marker) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (marker.empty() || out.find(marker) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd pfd{output[0], POLLIN, 0};
            if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buf[4096];
            const ssize_t n = read(output[0], buf, sizeof buf);
            if (n <= 0) {
                return marker.empty() && n == 0;
            }
            out.append(buf, static_cast<size_t>(n));
        }
        return true;
    };
    // The view of the last frame that came shows the run waiting for more.
    EXPECT_TRUE(readUntil("frame 5, 0.2 s live")) << out;
    kill(pid, SIGINT);
    EXPECT_TRUE(readUntil("ended by interrupt")) << out;
    EXPECT_TRUE(readUntil(""));
    close(input[1]);
    close(output[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(out.find("frames: 6 at 30 fps"), std::string::npos) << out;
    EXPECT_NE(out.find("live input: 0.20 s of s16le, 44100 Hz, 2 channel(s); ended by interrupt"),
              std::string::npos)
        << out;
}

TEST_F(FxHostEndToEndTest, CleansThePluginUpOnEveryWayOut) {
    // Once set up, the plug-in is cleaned up exactly once whichever way the
    // run ends: described only, run to its end, the plug-in's rules broken,
    // or refused by the input or by an output as it opens, takes a frame or
    // finishes.
    struct Case {
        std::string args;
        int status;
        std::string message;
        const char* count = "0";  // the record count the plug-in gives
    };
    const std::string missing = dir + "/missing/";
    const std::vector<Case> cases = {
        {"", 0, ""},
        {"--signal beat --frames 3", 0, "frames: 3"},
        {"--signal beat --frames 8", 3, "the plug-in broke the host's rules 8 time(s)", "-1"},
        {"--audio - <'" + dir + "'", 1, "cannot read standard input"},
        {"--signal beat --dump " + missing + "frames.txt", 1, "cannot write"},
        {"--signal beat --record " + missing + "run.bins", 1, "cannot write"},
#ifdef FXHOST_PREVIEW
        {"--signal beat --gif " + missing + "run.gif", 1, "cannot write"},
        // A device that takes nothing: the animation fails frames into the run.
        {"--signal beat --seconds 10 --gif /dev/full", 1, "cannot write /dev/full"},
        {"--signal beat --png " + missing + "sheet.png", 1, "cannot write"},
#endif
#ifdef FXHOST_LIVE
        {"--signal beat --serve 192.0.2.1:0", 1, "cannot serve the live view"},
        {"--audio pulse", 1, "cannot reach the sound server"},
#endif
    };
    // No sound server there.
    setenv("PULSE_SERVER", ("unix:" + missing + "native").c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        setenv("WITNESS_COUNT", c.count, 1);
        const RunResult run =
            fxhost(WITNESS_PLUGIN_PATH " --layout " + layout("nine.json") + " " + c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        const std::string said = c.status == 0 ? run.out : run.err;
        EXPECT_NE(said.find(c.message), std::string::npos) << said;
        const size_t init = run.out.find("witness: initPlugin\n");
        const size_t cleanup = run.out.find("witness: pluginCleanup\n");
        EXPECT_NE(init, std::string::npos) << run.out;
        EXPECT_NE(cleanup, std::string::npos) << "not cleaned up\n" << run.out;
        if (init != std::string::npos && cleanup != std::string::npos) {
            EXPECT_LT(init, cleanup);
            EXPECT_EQ(run.out.find("witness: pluginCleanup", cleanup + 1), std::string::npos)
                << "cleaned up twice\n"
                << run.out;
        }
    }
    unsetenv("PULSE_SERVER");
    unsetenv("WITNESS_COUNT");
}

#ifdef FXHOST_PREVIEW
TEST_F(FxHostEndToEndTest, WritesTheContactSheetAndTheAnimation) {
    const RunResult run =
        fxhost(PLUGIN_PATH " --layout " + layout("nine.json") +
               " --signal sweep --seconds 2 --png " + dir + "/sheet.png --gif " + dir + "/run.gif");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readFile(dir + "/sheet.png").substr(1, 3), "PNG");
    EXPECT_EQ(readFile(dir + "/run.gif").substr(0, 6), "GIF89a");
    EXPECT_NE(run.out.find("contact sheet: " + dir + "/sheet.png"), std::string::npos);
    // 60 frames: progress reaches the end.
    EXPECT_NE(run.err.find("frames 60/60"), std::string::npos) << run.err;
}
#endif

}  // namespace
