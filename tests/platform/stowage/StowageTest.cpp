#include "stowage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;
using tembro::test::ChildProcess;
using tembro::test::TempDir;

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

class Stowage : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(outer.path().empty());
        setenv("STOWAGE_DIR", root.c_str(), 1);
    }

    // The store's root is a directory inside `outer`, so that a key that
    // escaped the root would land next to it.
    TempDir outer{"tembro-stow"};
    const std::string root = outer.file("root");
};

TEST_F(Stowage, UnsetKeyReadsZeroAndStoredValuesReadBackWithEitherOption) {
    EXPECT_EQ(retrieveFlag("TC_UART_BR", STOWAGE_DURABLE), 0);
    for (int32_t value : {115200, 0, -1, INT32_MIN, INT32_MAX}) {
        ASSERT_EQ(storeFlag("TC_UART_BR", value, STOWAGE_DURABLE), 0);
        EXPECT_EQ(retrieveFlag("TC_UART_BR", STOWAGE_DURABLE), value);
        EXPECT_EQ(retrieveFlag("TC_UART_BR", STOWAGE_VOLATILE), value);
        ASSERT_EQ(storeFlag("SYS_TC_PAUSE", value, STOWAGE_VOLATILE), 0);
        EXPECT_EQ(retrieveFlag("SYS_TC_PAUSE", STOWAGE_DURABLE), value);
    }
}

TEST_F(Stowage, KeysThatAreNotPlainNamesNeverReachTheFileSystem) {
    ASSERT_TRUE(tembro::test::makeDirs(root));
    writeFile(outer.file("x"), "42\n");
    writeFile(root + "/.hidden", "42\n");
    const std::string tooLong(STOWAGE_MAX_KEY_LENGTH + 1, 'K');
    const char* badKeys[] = {"",    "../x", "a/b",     "/tmp/x",        ".",    "..", "a.b",
                             "x y", "é",    ".hidden", tooLong.c_str(), nullptr};
    for (const char* key : badKeys) {
        SCOPED_TRACE(key == nullptr ? "(null)" : key);
        EXPECT_EQ(retrieveFlag(key, STOWAGE_VOLATILE), 0);
        EXPECT_EQ(storeFlag(key, 7, STOWAGE_VOLATILE), -1);
    }
    EXPECT_FALSE(exists(root + "/a"));
    std::ifstream escaped(outer.file("x"));
    std::string content;
    std::getline(escaped, content);
    EXPECT_EQ(content, "42");

    const std::string longest(STOWAGE_MAX_KEY_LENGTH, 'K');
    EXPECT_EQ(storeFlag(longest.c_str(), 5, STOWAGE_VOLATILE), 0);
    EXPECT_EQ(retrieveFlag(longest.c_str(), STOWAGE_VOLATILE), 5);
}

TEST_F(Stowage, UnknownOptionIsRefused) {
    EXPECT_EQ(storeFlag("K", 1, 2), -1);
    EXPECT_EQ(storeFlag("K", 1, -1), -1);
    EXPECT_EQ(retrieveFlag("K", 0), 0);
}

TEST_F(Stowage, UnreadableContentReadsZero) {
    ASSERT_TRUE(tembro::test::makeDirs(root));
    const std::pair<const char*, int32_t> cases[] = {
        {"abc\n", 0}, {"", 0}, {"12x\n", 0}, {"99999999999\n", 0}, {"-17\n", -17}, {"8", 8}};
    for (const auto& [text, value] : cases) {
        writeFile(root + "/K", text);
        EXPECT_EQ(retrieveFlag("K", STOWAGE_VOLATILE), value) << '"' << text << '"';
    }
}

TEST_F(Stowage, StoreIntoAMissingRootThatCannotBeCreatedFails) {
    setenv("STOWAGE_DIR", (root + "/deeper/still").c_str(), 1);
    EXPECT_EQ(storeFlag("K", 1, STOWAGE_VOLATILE), -1);
    EXPECT_EQ(retrieveFlag("K", STOWAGE_VOLATILE), 0);
}

TEST_F(Stowage, ReaderNeverSeesHalfAValue) {
    constexpr int32_t a = 111111111;
    constexpr int32_t b = -222222222;
    ASSERT_EQ(storeFlag("K", a, STOWAGE_VOLATILE), 0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            storeFlag("K", (i % 2) != 0 ? a : b, STOWAGE_VOLATILE);
        }
        done = true;
    });
    int reads = 0;
    while (!done || reads == 0) {
        const int32_t value = retrieveFlag("K", STOWAGE_VOLATILE);
        ASSERT_TRUE(value == a || value == b) << value;
        ++reads;
    }
    writer.join();
}

int runTool(const std::vector<std::string>& args, const std::string& root,
            std::vector<std::string>* output = nullptr) {
    ChildProcess tool;
    if (!tool.start("stowage", args, {{"STOWAGE_DIR", root}})) {
        return -1;
    }
    const int status = tool.waitForExit(30s).value_or(-1);
    if (output != nullptr) {
        *output = tool.output().lines();
    }
    return status;
}

TEST_F(Stowage, CommandLineSetIsWhatTheLibrarySees) {
    ASSERT_EQ(runTool({"set", "TC_UART_BR", "115200"}, root), 0);
    EXPECT_EQ(retrieveFlag("TC_UART_BR", STOWAGE_DURABLE), 115200);
    EXPECT_EQ(retrieveFlag("TC_UART_BR", STOWAGE_VOLATILE), 115200);

    ASSERT_EQ(storeFlag("SYS_TC_PAUSED", -3, STOWAGE_VOLATILE), 0);
    std::vector<std::string> lines;
    ASSERT_EQ(runTool({"get", "SYS_TC_PAUSED"}, root, &lines), 0);
    EXPECT_EQ(lines, std::vector<std::string>{"-3"});
    ASSERT_EQ(runTool({"get", "NEVER_SET"}, root, &lines), 0);
    EXPECT_EQ(lines, std::vector<std::string>{"0"});
}

TEST_F(Stowage, CommandLineRefusesBadUse) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"get"},
        {"set", "K"},
        {"set", "K", "1", "2"},
        {"get", "../x"},
        {"set", "a/b", "1"},
        {"set", "K", "12x"},
        {"set", "K", ""},
        {"set", "K", "99999999999"},
        {"frob", "K"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args) {
            shown += "'" + a + "' ";
        }
        SCOPED_TRACE(shown);
        std::vector<std::string> lines;
        EXPECT_NE(runTool(args, root, &lines), 0);
        EXPECT_TRUE(lines.empty()) << "printed a value on bad use";
    }
    EXPECT_EQ(retrieveFlag("K", STOWAGE_VOLATILE), 0);
}

}  // namespace
