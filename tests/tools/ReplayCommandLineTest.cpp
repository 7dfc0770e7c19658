/*
 * Checks which tembroreplay command lines are accepted, what options they yield and how a wrong
 * one is refused. parse() puts the program name in front, runs the parser with fixed default
 * directories and returns status, options and error text together. The tests go from the plain
 * call through speeds and windows to refused combinations and the comparison of two captures.
 */
#include "tools/tembroreplay/ReplayCommandLine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "toolcli/ToolCommandLine.h"

namespace {

// The options are worth reading only when the status is kProceed, so the tests assert that first
// and print the error if it fails.
struct Parsed {
    int status;
    ReplayOptions options;
    std::string error;
};

// Takes the arguments by value because it adds the program name in front. The pointers are
// collected after that insertion, since moving the strings would leave earlier ones dangling.
Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "tembroreplay");
    std::vector<const char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    Parsed parsed;
    std::ostringstream out;
    std::ostringstream err;
    // "/s" and "/m" are the socket and monitor directories used when the arguments name none; they
    // are short so that they stand out in the options.
    parsed.status = ReplayCommandLine::parse(static_cast<int>(argv.size()), argv.data(), "/s", "/m",
                                             parsed.options, out, err);
    parsed.error = err.str();
    return parsed;
}

TEST(ReplayCommandLineTest, ASessionAndALinkPlayAtTheRecordedPace) {
    const Parsed parsed = parse({"field.pcap", "/tmp/S/tembro_driver"});
    ASSERT_EQ(parsed.status, ToolCommandLine::kProceed) << parsed.error;
    EXPECT_EQ(parsed.options.session, "field.pcap");
    EXPECT_EQ(parsed.options.linkPath, "/tmp/S/tembro_driver");
    EXPECT_EQ(parsed.options.line, ReplayOptions::Line::Pseudoterminal);
    EXPECT_EQ(parsed.options.plan.speed, 1.0);
    // Unless told otherwise, clients are to read as slowly as the recording shows they did.
    EXPECT_TRUE(parsed.options.plan.readsAsRecorded);
    EXPECT_EQ(parsed.options.socketDir, "/s");
    EXPECT_EQ(parsed.options.monitorDir, "/m");
}

TEST(ReplayCommandLineTest, SpeedsAndWindows) {
    struct Case {
        std::vector<std::string> args;
        double speed;
        int64_t fromMicros;
    };
    // "max" is an infinite speed, by which any gap divides to zero. The window's edges are given
    // in seconds and may have fractions: 1.25 becomes 1250000 us.
    const std::vector<Case> cases = {
        {{"--speed", "0.5"}, 0.5, 0},
        {{"--speed", "10"}, 10, 0},
        {{"--speed", "max"}, INFINITY, 0},
        {{"--from", "1.25", "--to", "3"}, 1, 1250000},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"f.pcap", "link"});
        const Parsed parsed = parse(args);
        ASSERT_EQ(parsed.status, ToolCommandLine::kProceed) << parsed.error;
        // Exact comparison is sound here: 0.5, 1 and 10 have exact binary forms, and infinity
        // equals itself.
        EXPECT_EQ(parsed.options.plan.speed, c.speed);
        EXPECT_EQ(parsed.options.plan.from.count(), c.fromMicros);
    }
}

TEST(ReplayCommandLineTest, BadUseIsRefusedInOneLine) {
    // Some cases have a bad value, such as a speed of 0 or 1001 or a window that ends before it
    // begins. Others combine things that exclude each other, such as --compare with a link.
    const std::vector<std::vector<std::string>> cases = {
        {"f.pcap"},
        {"--speed", "0", "f.pcap", "link"},
        {"--speed", "-1", "f.pcap", "link"},
        {"--speed", "fast", "f.pcap", "link"},
        {"--speed", "1001", "f.pcap", "link"},
        {"--from", "2", "--to", "1", "f.pcap", "link"},
        {"--from", "-1", "f.pcap", "link"},
        {"--reads", "never", "f.pcap", "link"},
        {"--compare", "now.pcap", "f.pcap", "link"},
        {"--compare", "now.pcap", "-w", "out.pcap", "f.pcap"},
        {"--compare", "now.pcap", "--line", "f.pcap"},
        {"--coprocessor-only", "f.pcap", "link"},
    };
    for (const std::vector<std::string>& args : cases) {
        const Parsed parsed = parse(args);
        // Joined only to tell in a failure message which command line it was.
        std::string line;
        for (const std::string& arg : args) {
            line += arg + " ";
        }
        EXPECT_EQ(parsed.status, ToolCommandLine::kBadUse) << line;
        // Position 0 means that the message begins with the program's name. It also proves the
        // text is not empty, which the newline check after it could not tell.
        EXPECT_EQ(parsed.error.find("tembroreplay: "), 0u) << line << parsed.error;
        EXPECT_EQ(parsed.error.find('\n'), parsed.error.size() - 1) << line << parsed.error;
    }
}

TEST(ReplayCommandLineTest, ACompareNeedsNoLink) {
    // The session is the only plain argument here; with --compare, adding a link is refused in the
    // test above.
    const Parsed parsed = parse({"--compare", "now.pcap", "--json", "f.pcap"});
    ASSERT_EQ(parsed.status, ToolCommandLine::kProceed) << parsed.error;
    EXPECT_EQ(parsed.options.compareWith, "now.pcap");
    EXPECT_TRUE(parsed.options.json);
}

}  // namespace
