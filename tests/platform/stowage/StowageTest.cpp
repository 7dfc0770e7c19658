/*
 * Exercises the flag store through its two library calls and through the stowage command line,
 * which runs as a child process on the same directory. The fixture names that directory in
 * STOWAGE_DIR but does not create it: a test that plants files makes it first, the others leave
 * that to the first store. Some tests change the variable midway and expect the next call to
 * follow it. Many checks go past the calls to the files themselves, where a flag is a regular file
 * named after its key and holding a decimal number.
 */
#include <stowage.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using tembro::test::ChildProcess;
using tembro::test::TempDir;

void writeFile(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the caller goes on. Earlier content is replaced.
    std::ofstream(path) << text;
}

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// A missing or empty file gives an empty string.
std::string readLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Not readdir: a 32-bit build under an emulator meets the host's 64-bit
// directory offsets and reads nothing.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // The order is unspecified, so a caller that expects several names must sort them before
    // comparing.
    return names;
}

// retrieveFlag on another thread, so that a read stuck on a FIFO at `path`
// fails the test instead of hanging it: the FIFO is then opened for writing,
// which lets the read go on, and nullopt is returned.
std::optional<int32_t> retrieveWithoutWaiting(const char* key, const std::string& path) {
    auto reading =
        std::async(std::launch::async, [key] { return retrieveFlag(key, STOWAGE_VOLATILE); });
    if (reading.wait_for(30s) == std::future_status::ready) {
        return reading.get();
    }
    // With O_NONBLOCK this open fails at once if no reader holds the FIFO, so the rescue cannot
    // hang in its turn. Closing the descriptor gives the stuck reader its end of file.
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
    }
    reading.wait();
    return std::nullopt;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// lstat, unlike the stat in modeOf, reports a symbolic link as a link and not as what it points
// to. Nothing at the path gives 0.
mode_t typeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

class Stowage : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(outer.path().empty());
        // The last argument makes setenv overwrite, which matters because tests leave their own
        // value behind.
        setenv("STOWAGE_DIR", root.c_str(), 1);
    }

    // The store's root is a directory inside `outer`, so that a key that
    // escaped the root would land next to it.
    TempDir outer{"tembro-stow"};
    // Must stay declared after `outer`: members are initialised in order of declaration, and this
    // one calls it.
    const std::string root = outer.file("root");
};

TEST_F(Stowage, UnsetKeyReadsZeroAndStoredValuesReadBackWithEitherOption) {
    EXPECT_EQ(retrieveFlag("TC_UART_BR", STOWAGE_DURABLE), 0);
    // Each key is stored with one option and read with the other, so both options must lead to the
    // same value. The list has 0 after 115200 to show that a stored zero replaces an older value,
    // and both ends of the int32_t range.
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
    // These two files give an unchecked key something to find: "../x" from the root is this one,
    // so a key that got through would read 42 and not 0.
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
    // Storing under "a/b" must not have made a directory on the way.
    EXPECT_FALSE(exists(root + "/a"));
    std::ifstream escaped(outer.file("x"));
    std::string content;
    std::getline(escaped, content);
    // A store that followed "../x" would have left 7 here.
    EXPECT_EQ(content, "42");

    // The limit itself is still allowed; only one character more is refused.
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
    // A number must fill the text, apart from a final newline that may be missing: "12x" reads 0,
    // not 12. 99999999999 is beyond INT32_MAX (2147483647) and reads 0 instead of being clamped.
    const std::pair<const char*, int32_t> cases[] = {
        {"abc\n", 0}, {"", 0}, {"12x\n", 0}, {"99999999999\n", 0}, {"-17\n", -17}, {"8", 8}};
    for (const auto& [text, value] : cases) {
        writeFile(root + "/K", text);
        EXPECT_EQ(retrieveFlag("K", STOWAGE_VOLATILE), value) << '"' << text << '"';
    }
}

TEST_F(Stowage, StoreIntoAMissingRootThatCannotBeCreatedFails) {
    // Neither `root` nor `deeper` exists, so the store has to fail and not build the missing
    // parents.
    setenv("STOWAGE_DIR", (root + "/deeper/still").c_str(), 1);
    EXPECT_EQ(storeFlag("K", 1, STOWAGE_VOLATILE), -1);
    EXPECT_EQ(retrieveFlag("K", STOWAGE_VOLATILE), 0);
}

// Something other than a regular file at a key's path: made by another
// program, or by someone hoping the store writes through it.
struct Planted {
    const char* kind;
    // `outside` is a path beyond the store's root for kinds that need a target. The result is
    // false when the object could not be made.
    std::function<bool(const std::string& path, const std::string& outside)> plant;
};

const Planted kPlanted[] = {
    {"FIFO",
     [](const std::string& path, const std::string&) { return mkfifo(path.c_str(), 0644) == 0; }},
    {"symbolic link to a flag file outside the root",
     [](const std::string& path, const std::string& outside) {
         // The target holds a valid flag, so a read that followed the link would show 42.
         writeFile(outside, "42\n");
         return symlink(outside.c_str(), path.c_str()) == 0;
     }},
    {"directory",
     [](const std::string& path, const std::string&) { return mkdir(path.c_str(), 0755) == 0; }},
};

TEST_F(Stowage, OnlyARegularFileAtAKeysPathIsAFlag) {
    ASSERT_TRUE(tembro::test::makeDirs(root));
    for (const Planted& planted : kPlanted) {
        SCOPED_TRACE(planted.kind);
        const std::string path = root + "/SYS_TC_PAUSE";
        const std::string outside = outer.file("elsewhere");
        ASSERT_TRUE(planted.plant(path, outside));
        const mode_t type = typeOf(path);

        // The expected value is an optional holding 0; a read that got stuck gives nullopt and so
        // fails differently from a wrong value.
        EXPECT_EQ(retrieveWithoutWaiting("SYS_TC_PAUSE", path), std::optional<int32_t>(0));
        // Cleared so that EEXIST can only come from the store below.
        errno = 0;
        EXPECT_EQ(storeFlag("SYS_TC_PAUSE", 1, STOWAGE_DURABLE), -1);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(storeFlag("SYS_TC_PAUSE", 1, STOWAGE_VOLATILE), -1);

        // Left as it was, nothing written through it, no temporary file left.
        EXPECT_EQ(typeOf(path), type);
        if (S_ISLNK(type)) {
            EXPECT_EQ(readLine(outside), "42");
        }
        // The exact listing would show a leftover temporary file as a second name.
        EXPECT_EQ(entries(root), std::vector<std::string>{"SYS_TC_PAUSE"});
        // The other keys of the store work as before.
        ASSERT_EQ(storeFlag("SYS_TC_PAUSED", 1, STOWAGE_VOLATILE), 0);
        EXPECT_EQ(retrieveFlag("SYS_TC_PAUSED", STOWAGE_VOLATILE), 1);

        // Once the obstacle is gone the same key must work again, so a refusal leaves no lasting
        // state. The last removal gives the next kind an empty root.
        tembro::test::removeTree(path);
        tembro::test::removeTree(root + "/SYS_TC_PAUSED");
        ASSERT_EQ(storeFlag("SYS_TC_PAUSE", 1, STOWAGE_VOLATILE), 0);
        EXPECT_EQ(retrieveFlag("SYS_TC_PAUSE", STOWAGE_VOLATILE), 1);
        tembro::test::removeTree(path);
    }
}

TEST_F(Stowage, RootIsCreatedWithTheSameModeWhateverTheUmask) {
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        // to_string writes the mask in decimal, so the directories are root0, root18 and root63, a
        // new one for each mask.
        const std::string fresh = outer.file("root" + std::to_string(mask));
        setenv("STOWAGE_DIR", fresh.c_str(), 1);
        const mode_t before = umask(mask);
        const int32_t stored = storeFlag("K", 1, STOWAGE_VOLATILE);
        umask(before);
        ASSERT_EQ(stored, 0);
        // Under mask 077 a plain mkdir with 0775 would give 0700, and a file made with 0644 would
        // get 0600, so the modes cannot come from the creating calls alone.
        EXPECT_EQ(modeOf(fresh), 0775u);
        EXPECT_EQ(modeOf(fresh + "/K"), 0644u);
    }

    // A root that exists keeps the mode it was given.
    setenv("STOWAGE_DIR", root.c_str(), 1);
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(storeFlag("K", 1, STOWAGE_VOLATILE), 0);
    EXPECT_EQ(modeOf(root), 0700u);
}

TEST_F(Stowage, ReaderNeverSeesHalfAValue) {
    // The two values differ in sign, digit and length, so a cut or mixed text such as "-2222"
    // matches neither, and an empty file would read 0.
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
    // The second condition ensures at least one read even if the writer finishes first.
    while (!done || reads == 0) {
        const int32_t value = retrieveFlag("K", STOWAGE_VOLATILE);
        ASSERT_TRUE(value == a || value == b) << value;
        ++reads;
    }
    writer.join();
}

// Runs the command line on the store at `root`; its standard output lines go
// to `output` and, when `errors` is given, its standard error lines to
// `errors`.
int runTool(const std::vector<std::string>& args, const std::string& root,
            std::vector<std::string>* output = nullptr,
            std::vector<std::string>* errors = nullptr) {
    ChildProcess tool;
    // The tool inherits the test's standard error when it starts: pointing
    // that at a file for the moment of the start captures the tool's.
    const std::string errorFile = root + ".stderr";
    const int savedStderr = errors != nullptr ? dup(STDERR_FILENO) : -1;
    if (savedStderr >= 0) {
        const int fd = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    const bool started = tool.start("stowage", args, {{"STOWAGE_DIR", root}});
    if (savedStderr >= 0) {
        // The child has its own copy of the descriptor by now, so putting the old one back affects
        // only the test's later messages.
        dup2(savedStderr, STDERR_FILENO);
        close(savedStderr);
    }
    if (!started) {
        return -1;
    }
    // -1 stands for no exit status within 30 s as well as for a tool that did not start.
    const int status = tool.waitForExit(30s).value_or(-1);
    if (output != nullptr) {
        *output = tool.output().lines();
    }
    if (errors != nullptr) {
        // Callers reuse the vector between runs, so old lines must go.
        errors->clear();
        std::ifstream in(errorFile);
        for (std::string line; std::getline(in, line);) {
            errors->push_back(line);
        }
    }
    return status;
}

TEST_F(Stowage, CommandLineSetIsWhatTheLibrarySees) {
    ASSERT_EQ(runTool({"set", "TC_UART_BR", "115200"}, root), 0);
    // The tool was another process, so the value can have come only through the store's files.
    EXPECT_EQ(retrieveFlag("TC_UART_BR", STOWAGE_DURABLE), 115200);
    EXPECT_EQ(retrieveFlag("TC_UART_BR", STOWAGE_VOLATILE), 115200);

    ASSERT_EQ(storeFlag("SYS_TC_PAUSED", -3, STOWAGE_VOLATILE), 0);
    std::vector<std::string> lines;
    ASSERT_EQ(runTool({"get", "SYS_TC_PAUSED"}, root, &lines), 0);
    EXPECT_EQ(lines, std::vector<std::string>{"-3"});
    // An unset key is no error: the tool prints 0 and succeeds, just as the library call returns
    // 0.
    ASSERT_EQ(runTool({"get", "NEVER_SET"}, root, &lines), 0);
    EXPECT_EQ(lines, std::vector<std::string>{"0"});
}

TEST_F(Stowage, CommandLineRefusesToStoreOverWhatIsNotAFlag) {
    ASSERT_TRUE(tembro::test::makeDirs(root));
    const std::string path = root + "/SYS_TC_PAUSE";
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);

    std::vector<std::string> lines;
    std::vector<std::string> errors;
    EXPECT_EQ(runTool({"set", "SYS_TC_PAUSE", "1"}, root, &lines, &errors), 1);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(errors, std::vector<std::string>{"stowage: could not store SYS_TC_PAUSE: its path "
                                               "in the store is not a regular file"});
    // The refusal must leave the FIFO in place, not replace it with a flag file.
    EXPECT_TRUE(S_ISFIFO(typeOf(path)));

    // A read answers what the daemon reads there, as for an unset key.
    EXPECT_EQ(runTool({"get", "SYS_TC_PAUSE"}, root, &lines, &errors), 0);
    EXPECT_EQ(lines, std::vector<std::string>{"0"});
    EXPECT_TRUE(errors.empty());
}

TEST_F(Stowage, CommandLineRefusesBadUse) {
    // Covers missing and surplus arguments, keys that are not plain names, an unknown command and
    // values that are not an int32_t.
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
            // The quotes make an empty argument visible in the trace.
            shown += "'" + a + "' ";
        }
        SCOPED_TRACE(shown);
        std::vector<std::string> lines;
        EXPECT_NE(runTool(args, root, &lines), 0);
        EXPECT_TRUE(lines.empty()) << "printed a value on bad use";
    }
    // Several cases tried to set K. A 12 here would mean that "12x" was stored up to its first bad
    // character.
    EXPECT_EQ(retrieveFlag("K", STOWAGE_VOLATILE), 0);
}

}  // namespace
