/*
 * Checks how the monitor commands of tembroclient are recognised and parsed, and how the daemon's
 * counter text becomes JSON. The helpers build an argument vector from strings and collect status,
 * options and error text into one value, so a test can state a command line and look at the
 * result. wanted() is tried separately from parse(), since it only decides whether a command line
 * is a monitor command at all.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "toolcli/ToolCommandLine.h"
#include "tools/tembroclient/MonitorCommandLine.h"

namespace {

struct Parsed {
    int status;
    MonitorOptions options;
    std::string error;
};

// The pointers borrow from `args`, which must outlive the result. No null pointer ends the vector,
// so callers pass its size as argc.
std::vector<const char*> argvOf(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"tembroclient"};
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    return argv;
}

// "/tmp" is the monitor directory used when the arguments give no -d. Text written to `out` is
// dropped; only `err` is kept for the checks.
Parsed parse(const std::vector<std::string>& args) {
    const std::vector<const char*> argv = argvOf(args);
    Parsed parsed;
    std::ostringstream out;
    std::ostringstream err;
    parsed.status = MonitorCommandLine::parse(static_cast<int>(argv.size()), argv.data(), "/tmp",
                                              parsed.options, out, err);
    parsed.error = err.str();
    return parsed;
}

}  // namespace

// An option's value must be stepped over when looking for the command. In "-w 100 capture" the
// first plain word is capture, but in "-w stats c1 00" the word stats belongs to -w and c1 comes
// first.
TEST(MonitorCommandLineTest, MonitorCommandsAreToldFromAClientsRequest) {
    struct Case {
        std::vector<std::string> args;
        bool monitor;
    };
    const Case cases[] = {
        {{"stats"}, true},
        {{"-d", "/x", "stats", "--json"}, true},
        {{"capture", "-w", "-"}, true},
        {{"-w", "100", "capture"}, true},
        // A client named like a command is no client; "stats" as hex is no
        // hex: neither is a request.
        {{"c1", "0001 0000"}, false},
        {{"-w", "stats", "c1", "00"}, false},
        {{"-l", "kvp"}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        const std::vector<const char*> argv = argvOf(c.args);
        EXPECT_EQ(c.monitor, MonitorCommandLine::wanted(static_cast<int>(argv.size()), argv.data()))
            << (c.args.empty() ? "" : c.args[0]);
    }
}

TEST(MonitorCommandLineTest, OptionsGoWithTheirCommand) {
    // An option before the command and one after it are both taken.
    const Parsed stats = parse({"-d", "/run/t", "stats", "--json"});
    ASSERT_EQ(ToolCommandLine::kProceed, stats.status) << stats.error;
    EXPECT_EQ("stats", stats.options.command);
    EXPECT_EQ("/run/t", stats.options.monitorDir);
    EXPECT_TRUE(stats.options.json);

    const Parsed capture = parse({"capture", "-w", "/tmp/x.pcap"});
    ASSERT_EQ(ToolCommandLine::kProceed, capture.status) << capture.error;
    EXPECT_EQ("/tmp/x.pcap", capture.options.output);
    // No -d was given, so this is the directory handed in by parse().
    EXPECT_EQ("/tmp", capture.options.monitorDir);
    // Without -w the output is "-", the same value the caller could give explicitly.
    EXPECT_EQ("-", parse({"capture"}).options.output);

    struct Case {
        std::vector<std::string> args;
        const char* reason;
    };
    const Case cases[] = {
        {{"capture", "--json"}, "--json goes with stats"},
        {{"stats", "-w", "f"}, "-w goes with capture"},
        {{"capture", "-w", ""}, "-w needs a file"},
        {{"stats", "extra"}, "extra"},
    };
    for (const Case& c : cases) {
        const Parsed parsed = parse(c.args);
        EXPECT_EQ(2, parsed.status) << c.reason;
        // This also rules out an empty error, which the next check would let through: size() - 1
        // would wrap around to npos, just what find() gives when there is no newline.
        EXPECT_NE(std::string::npos, parsed.error.find(c.reason)) << parsed.error;
        // The first newline has to be the last character, which means a single line that is
        // properly ended.
        EXPECT_EQ(parsed.error.size() - 1, parsed.error.find('\n')) << "one line: " << parsed.error;
    }
}

// The text before the first dot names the section and the rest names the counter; a value of "-"
// becomes null. 18446744073709551615 is the largest 64-bit unsigned value and must come out digit
// for digit, which a conversion through double would not give.
TEST(MonitorCommandLineTest, CountersBecomeOneJsonObjectBySection) {
    EXPECT_EQ(
        "{\"link\":{\"frames_received\":12,\"since_last_frame_ms\":null},"
        "\"c1\":{\"requests_forwarded\":18446744073709551615}}",
        MonitorCommandLine::countersAsJson("link.frames_received 12\n"
                                           "link.since_last_frame_ms -\n"
                                           "c1.requests_forwarded 18446744073709551615\n"));
    // No counters is still a valid answer and gives an empty object; the empty string is kept for
    // text that is refused.
    EXPECT_EQ("{}", MonitorCommandLine::countersAsJson(""));
    // Whatever the names hold, the object is JSON.
    EXPECT_EQ("{\"a\\\"b\":{\"c\\\\d\\u0001\":1}}",
              MonitorCommandLine::countersAsJson("a\"b.c\\d\x01 1\n"));
    EXPECT_EQ("{\"link\":{\"x\xEF\xBF\xBD\":1}}",
              MonitorCommandLine::countersAsJson("link.x\xFF 1\n"))
        << "a byte that is not UTF-8 becomes U+FFFD";
    // Anything else is not the daemon's answer.
    for (const char* bad :
         {"frames 12\n", "link.frames\n", "link.frames 1x\n", "link.frames \n", "link.frames -1\n",
          "link.frames 18446744073709551616\n", "error: busy\n"}) {
        // One bad line is enough to refuse the text. The cases lack a section, a value or a clean
        // number; "-1" is refused although "-" alone is allowed, and 18446744073709551616 is one
        // more than 64 bits hold.
        EXPECT_EQ("", MonitorCommandLine::countersAsJson(bad)) << bad;
    }
}
