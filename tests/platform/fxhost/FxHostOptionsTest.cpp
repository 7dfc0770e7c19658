#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FxHostApp.h"

namespace {

bool parse(std::vector<const char*> args, fxhost::FxHostOptions& options, std::string& error) {
    args.insert(args.begin(), "fxhost");
    return fxhost::parseFxHostOptions(static_cast<int>(args.size()), args.data(), options, error);
}

TEST(FxHostOptionsTest, ReadsACompleteCommandLine) {
    fxhost::FxHostOptions options;
    std::string error;
    ASSERT_TRUE(parse({"p.so", "--layout", "l.json", "--palette", "", "--signal", "beat", "--fps",
                       "25", "--frames", "12", "--term", "--columns", "40"},
                      options, error))
        << error;
    EXPECT_EQ(options.plugin, "p.so");
    EXPECT_EQ(options.layout, "l.json");
    EXPECT_TRUE(options.paletteGiven);
    EXPECT_EQ(options.palette, "");
    EXPECT_EQ(options.signal, "beat");
    EXPECT_DOUBLE_EQ(options.framesPerSecond, 25.0);
    EXPECT_EQ(options.frames, 12);
    EXPECT_TRUE(options.terminal);
    EXPECT_EQ(options.terminalColumns, 40);
}

TEST(FxHostOptionsTest, RefusesBadCommandLines) {
    struct Case {
        std::vector<const char*> args;
        const char* reason;
    };
    const Case cases[] = {
        {{"--layout", "l.json"}, "no plug-in"},
        {{"p.so"}, "no layout"},
        {{"p.so", "--layout"}, "needs a value"},
        {{"p.so", "q.so", "--layout", "l.json"}, "more than one plug-in"},
        {{"p.so", "--layout", "l.json", "--fps", "0"}, "--fps wants a number"},
        {{"p.so", "--layout", "l.json", "--fps", "30x"}, "--fps wants a number"},
        {{"p.so", "--layout", "l.json", "--bogus"}, "unknown option --bogus"},
        {{"p.so", "--layout", "l.json", "--signal", "beat", "--audio", "a.wav"}, "not both"},
    };
    for (const Case& c : cases) {
        fxhost::FxHostOptions options;
        std::string error;
        EXPECT_FALSE(parse(c.args, options, error)) << c.reason;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

}  // namespace
