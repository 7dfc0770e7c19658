/*
 * Runs argument lists through the fxhost command-line parser and checks the returned status, the
 * options it fills in and the text it writes. The tests share parse(), which supplies the program
 * name and captures both output streams as strings. Accepted lines are checked option by option,
 * refused ones through a table of arguments and expected message fragments. Whether TEMBRO_LIVE is
 * defined decides if the serving test is built and which refusals the table expects.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/fxhost/FxHostCommandLine.h"
#include "toolcli/ToolCommandLine.h"

namespace {

// Status tells whether the options are worth reading, so the tests that read several of them
// assert kProceed first and print err when that fails.
struct Parsed {
    int status;
    fxhost::FxHostOptions options;
    std::string out;
    std::string err;
};

// Takes the list by value because it inserts the program name in front: {"p.so"} reaches the
// parser as two arguments. No null pointer follows the last one, so the count is what bounds the
// list.
Parsed parse(std::vector<const char*> args) {
    args.insert(args.begin(), "fxhost");
    Parsed parsed;
    std::ostringstream out;
    std::ostringstream err;
    parsed.status = fxhost::FxHostCommandLine::parse(static_cast<int>(args.size()), args.data(),
                                                     parsed.options, out, err);
    parsed.out = out.str();
    parsed.err = err.str();
    return parsed;
}

TEST(FxHostOptionsTest, ReadsACompleteCommandLine) {
    const Parsed parsed = parse({"p.so", "--layout", "l.json", "--palette", "", "--signal", "beat",
                                 "--fps", "25", "--frames", "12", "--term", "--columns", "40"});
    ASSERT_EQ(parsed.status, ToolCommandLine::kProceed) << parsed.err;
    const fxhost::FxHostOptions& options = parsed.options;
    EXPECT_EQ(options.plugin, "p.so");
    EXPECT_EQ(options.layout, "l.json");
    // The palette is passed as an empty string, so only this flag can tell "given but empty" from
    // "not given".
    EXPECT_TRUE(options.paletteGiven);
    EXPECT_EQ(options.palette, "");
    EXPECT_EQ(options.signal, "beat");
    EXPECT_DOUBLE_EQ(options.framesPerSecond, 25.0);
    EXPECT_EQ(options.frames, 12);
    EXPECT_TRUE(options.terminal);
    EXPECT_EQ(options.terminalColumns, 40);
    // A --signal input does not count as streaming, whereas --audio - does.
    EXPECT_FALSE(options.streaming());
    EXPECT_TRUE(parsed.out.empty());
}

#ifdef TEMBRO_LIVE
TEST(FxHostOptionsTest, ServesOnTheLoopbackUnlessAnAddressIsGiven) {
    // A bare number is taken as the port, and 0 is accepted and kept as it is.
    const Parsed port = parse({"p.so", "--layout", "l.json", "--signal", "beat", "--serve", "0"});
    ASSERT_EQ(port.status, ToolCommandLine::kProceed) << port.err;
    EXPECT_EQ(port.options.serveAddress, "127.0.0.1");
    EXPECT_EQ(port.options.servePort, 0);
    const Parsed both =
        parse({"p.so", "--layout", "l.json", "--replay", "r", "--serve", "0.0.0.0:8080"});
    ASSERT_EQ(both.status, ToolCommandLine::kProceed) << both.err;
    EXPECT_EQ(both.options.serveAddress, "0.0.0.0");
    EXPECT_EQ(both.options.servePort, 8080);
    // Since port 0 is a valid request, a zero port alone does not mean that serving is off;
    // serving() answers that.
    EXPECT_FALSE(parse({"p.so", "--layout", "l.json", "--signal", "beat"}).options.serving());
}
#endif

TEST(FxHostOptionsTest, RawInputDefaultsToCdAudio) {
    const Parsed cd = parse({"p.so", "--layout", "l.json", "--audio", "-"});
    ASSERT_EQ(cd.status, ToolCommandLine::kProceed) << cd.err;
    EXPECT_TRUE(cd.options.streaming());
    EXPECT_EQ(cd.options.sampleFormat, "s16le");
    EXPECT_EQ(cd.options.rate, 44100);
    EXPECT_EQ(cd.options.channels, 2);

    // The format name keeps the spelling it was given, so the upper-case form comes back
    // unchanged.
    const Parsed given = parse({"p.so", "--layout", "l.json", "--audio", "-", "--sample-format",
                                "FLOAT_LE", "--rate", "48000", "--channels", "1"});
    ASSERT_EQ(given.status, ToolCommandLine::kProceed) << given.err;
    EXPECT_EQ(given.options.sampleFormat, "FLOAT_LE");
    EXPECT_EQ(given.options.rate, 48000);
    EXPECT_EQ(given.options.channels, 1);
}

TEST(FxHostOptionsTest, RefusesBadCommandLinesInOneLine) {
    // The reason is matched as a substring, so a fragment such as "--fps" is enough where the full
    // wording does not matter.
    struct Case {
        std::vector<const char*> args;
        const char* reason;
    };
    // The rows go from missing or surplus arguments to bad values and then to options that clash.
    // "30x" must be refused as a whole, not read as 30, and 65536 is one past the highest port.
    const Case cases[] = {
        {{"--layout", "l.json"}, "PLUGIN is required"},
        {{"p.so"}, "--layout is required"},
        {{"p.so", "--layout"}, "--layout: 1 required"},
        {{"p.so", "q.so", "--layout", "l.json"}, "not expected: q.so"},
        {{"p.so", "--layout", "l.json", "--fps", "0"}, "--fps: Value 0 not in range"},
        {{"p.so", "--layout", "l.json", "--fps", "30x"}, "--fps"},
        {{"p.so", "--layout", "l.json", "--bogus"}, "not expected: --bogus"},
        {{"p.so", "--layout", "l.json", "--signal", "beat", "--audio", "a.wav"}, "not both"},
        {{"p.so", "--layout", "l.json", "--replay", "r.bins", "--audio", "-"}, "not both"},
        {{"p.so", "--layout", "l.json", "--replay", "r.bins", "--fps", "60"}, "recorded at"},
        {{"p.so", "--layout", "l.json", "--record", "r.bins"}, "--record needs an input"},
#ifdef TEMBRO_LIVE
        {{"p.so", "--layout", "l.json", "--signal", "beat", "--serve", "http"}, "not 'http'"},
        {{"p.so", "--layout", "l.json", "--signal", "beat", "--serve", "65536"}, "not '65536'"},
        {{"p.so", "--layout", "l.json", "--signal", "beat", "--serve", ":8080"}, "not ':8080'"},
        {{"p.so", "--layout", "l.json", "--serve", "8080"}, "--serve needs an input"},
        {{"p.so", "--layout", "l.json", "--list-sources"}, "takes nothing else"},
        {{"p.so", "--layout", "l.json", "--audio", "pulse", "--rate", "48000"}, "with --audio -"},
        {{"p.so", "--layout", "l.json", "--audio", "pulse:x", "--live"}, "its own pace"},
#else
        {{"p.so", "--layout", "l.json", "--signal", "beat", "--serve", "8080"},
         "built without the live view"},
#endif
        {{"p.so", "--layout", "l.json", "--audio", "-", "--sample-format", "s24le"},
         "unknown sample format 's24le'"},
        {{"p.so", "--layout", "l.json", "--audio", "-", "--channels", "0"}, "--channels"},
        {{"p.so", "--layout", "l.json", "--audio", "-", "--live"}, "its own pace"},
        {{"p.so", "--layout", "l.json", "--signal", "beat", "--rate", "8000"}, "with --audio -"},
    };
    for (const Case& c : cases) {
        const Parsed parsed = parse(c.args);
        EXPECT_EQ(parsed.status, 2) << c.reason;
        EXPECT_EQ(parsed.err.find("fxhost: "), 0u) << parsed.err;
        EXPECT_NE(parsed.err.find(c.reason), std::string::npos) << parsed.err;
        // The first newline must also be the last character, which allows exactly one terminated
        // line. An empty message would pass here, as npos equals 0 - 1 in size_t, but the prefix
        // check above fails for it.
        EXPECT_EQ(parsed.err.find('\n'), parsed.err.size() - 1) << "one line: " << parsed.err;
    }
}

}  // namespace
