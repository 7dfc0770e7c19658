// Every command-line tool of the project answers the same way: --help on
// standard output with exit 0, --version with the project's version, and bad
// use refused with one line on standard error and exit 2.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// What one run of a tool left behind; status is -1 if the command did not exit normally, which no
// exit code can equal.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// A file that is missing or empty gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class ToolMannersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp puts the directory's real name in place of the X
        // characters.
        char pattern[] = "/tmp/tool-manners-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // Runs the tool through the shell, which splits args into words. Input comes from /dev/null,
    // so a tool that reads it sees the end at once instead of hanging. Both output files are
    // overwritten by the next run, so they are read before returning.
    Outcome run(const std::string& tool, const std::string& args) {
        const std::string command = std::string(TEMBRO_TEST_LAUNCHER) +
                                    " " TEMBRO_TEST_BIN_DIR "/" + tool + " " + args +
                                    " </dev/null >'" + dir + "/out' 2>'" + dir + "/err'";
        const int status = std::system(command.c_str());
        return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(dir + "/out"),
                       readFile(dir + "/err")};
    }

    std::string dir;
};

// Each test loops over this list, so a tool added here is held to all the rules.
std::vector<std::string> tools() {
    std::vector<std::string> all = {"tembrosim", "tembroclient", "stowage", "fxhost",
                                    "tembroprobe"};
#ifdef TEMBRO_HAVE_REPLAY
    // Built where libpcap is.
    all.push_back("tembroreplay");
#endif
    return all;
}

TEST_F(ToolMannersTest, HelpGoesToStandardOutput) {
    for (const std::string& tool : tools()) {
        for (const char* flag : {"--help", "-h"}) {
            const Outcome help = run(tool, flag);
            EXPECT_EQ(help.status, 0) << tool << " " << flag;
            EXPECT_NE(help.out.find("Usage: " + std::string(tool)), std::string::npos)
                << tool << " " << flag << ":\n"
                << help.out;
            EXPECT_NE(help.out.find("--version"), std::string::npos) << tool;
            EXPECT_NE(help.out.find("Exit status"), std::string::npos) << tool;
            EXPECT_EQ(help.err, "") << tool << " " << flag;
        }
    }
}

TEST_F(ToolMannersTest, VersionIsTheProjectsVersion) {
    for (const std::string& tool : tools()) {
        const Outcome version = run(tool, "--version");
        EXPECT_EQ(version.status, 0) << tool;
        // The whole output is compared: the name, a space, the version and one newline.
        EXPECT_EQ(version.out, std::string(tool) + " " TEMBRO_PROJECT_VERSION "\n");
        EXPECT_EQ(version.err, "") << tool;
    }
}

TEST_F(ToolMannersTest, BadUseIsRefusedInOneLineWithStatus2) {
    for (const std::string& tool : tools()) {
        // No arguments at all count as bad use too, not as a request for help.
        for (const char* args : {"", "--no-such-option x y z"}) {
            const Outcome bad = run(tool, args);
            SCOPED_TRACE(std::string(tool) + " " + args + ": " + bad.err);
            EXPECT_EQ(bad.status, 2);
            EXPECT_EQ(bad.out, "");
            // Position 0 means that the message starts with the tool's name.
            EXPECT_EQ(bad.err.find(std::string(tool) + ": "), 0u);
            // The first newline has to be the last character, which rules out a second line as
            // well as a missing line end.
            EXPECT_EQ(bad.err.find('\n'), bad.err.size() - 1) << "one line";
            EXPECT_NE(bad.err.find("--help"), std::string::npos) << "points at the help";
        }
    }
}

}  // namespace
