/*
 * Feeds every regular file of each fuzz target's corpus folder to that target's check, as an
 * ordinary test without a fuzzing engine. The target table drives the parameterised test, so a new
 * row brings its own test case and needs a folder of the same name.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/client_request/ClientRequestCheck.h"
#include "fuzz/flag_store/FlagStoreCheck.h"
#include "fuzz/frame_reader/FrameReaderCheck.h"
#include "fuzz/fxhost_input/FxHostInputCheck.h"
#include "fuzz/plugin_frames/PluginFramesCheck.h"

namespace {

namespace fs = std::filesystem;

// check returns an empty string when the input passes; other text is shown in the failure together
// with the file.
struct Target {
    const char* name;
    std::string (*check)(const uint8_t* data, size_t size);
};

// One line per fuzz target: its corpus folder and its checks.
const Target kTargets[] = {
    {"frame_reader", &FrameReaderCheck::run}, {"client_request", &ClientRequestCheck::run},
    {"flag_store", &FlagStoreCheck::run},     {"plugin_frames", &PluginFramesCheck::run},
    {"fxhost_input", &FxHostInputCheck::run},
};

class CorpusReplay : public ::testing::TestWithParam<Target> {};

TEST_P(CorpusReplay, EveryInputKeepsTheRules) {
    const fs::path dir = fs::path(TEMBRO_FUZZ_CORPUS_DIR) / GetParam().name;
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    // Without this an empty folder would pass, since the loop below would check nothing.
    ASSERT_FALSE(files.empty()) << "no corpus in " << dir;
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        ASSERT_TRUE(in) << file;
        const std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        EXPECT_EQ(GetParam().check(input.data(), input.size()), "") << file;
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& info) {
                             // The name becomes part of the test's name, so it may hold only
                             // letters, digits and underscores.
                             return std::string(info.param.name);
                         });

}  // namespace
