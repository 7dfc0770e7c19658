// Runs the real fxhost program on the real plug-in and checks what comes out
// against expectations worked out here from the layout's geometry, the host's
// bin scaling and the effect's behaviour (bars from the bottom, colours in
// runs from the left, one fade to black, then ids only).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

    RunResult fxhost(const std::string& args) {
        const std::string out = dir + "/stdout";
        const std::string err = dir + "/stderr";
        const std::string command = std::string(TEMBRO_TEST_LAUNCHER) + " " FXHOST_PATH " " + args +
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
    };
    for (const Case& c : cases) {
        const RunResult run = fxhost(c.args);
        EXPECT_EQ(run.status, 1) << c.args;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.args << "\n" << run.err;
        EXPECT_EQ(run.out.find("initPlugin"), std::string::npos) << c.args;
    }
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
