/*
 * Runs CaptureOutputFile against real paths in a temporary directory and checks both what is left
 * on disk and what the caller is told. A test prepares a path and calls capture(), which opens it,
 * writes four bytes and lets the object go; the test then looks at mode, content or the refusal
 * text. The fixture fixes the umask for the length of a test, so the modes seen do not depend on
 * the environment it was started from.
 */
#include "tools/tembroclient/CaptureOutputFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "tests/support/TempDir.h"

namespace {

// Gives "" both for an empty file and for one that cannot be opened, so a comparison with
// non-empty text also shows that the file is there.
std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of its statement, so the bytes are written before the
// mode changes. The chmod is needed because the umask would cut the mode of a newly made file:
// 0666 would become 0644 under 022.
void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

// Writes "pcap" through a CaptureOutputFile at `path`; "" or the refusal.
std::string capture(const std::string& path) {
    CaptureOutputFile file;
    std::string error;
    if (!file.open(path, error)) {
        return error;
    }
    // The callers read the file back after this function returns, so they rely on the bytes being
    // flushed when `file` is destroyed.
    std::fputs("pcap", file.stream());
    return "";
}

class CaptureOutputFileTest : public ::testing::Test {
  protected:
    // The umask belongs to the whole process, hence the restore in TearDown.
    void SetUp() override { oldMask = umask(022); }
    void TearDown() override { umask(oldMask); }

    mode_t oldMask = 0;
    tembro::test::TempDir dir{"tembro-capfile"};
};

TEST_F(CaptureOutputFileTest, ANewFileIsForItsOwnerAloneAndAnOwnFileIsWrittenOver) {
    const std::string path = dir.file("new.pcap");
    ASSERT_EQ("", capture(path));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // The mask keeps the permission, set-id and sticky bits and drops the file type. A plain
    // creation with 0666 would give 0644 here.
    EXPECT_EQ(0600u, st.st_mode & 07777) << "under umask 022";
    EXPECT_EQ("pcap", contentOf(path));

    // A longer capture before: nothing of it is left. Its mode is the
    // owner's choice and stays.
    const std::string own = dir.file("own.pcap");
    // The old text is longer than "pcap", so a missing truncation would leave its tail. 0640
    // differs from the 0600 of a new file, so a reset mode would show.
    writeFile(own, "an older and longer capture", 0640);
    ASSERT_EQ("", capture(own));
    EXPECT_EQ("pcap", contentOf(own));
    ASSERT_EQ(0, stat(own.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST_F(CaptureOutputFileTest, WhatIsNotARegularFileOfThisUsersIsLeftAsItIs) {
    const std::string target = dir.file("target");
    writeFile(target, "kept", 0644);
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* refusal;
        bool needsRoot;
    };
    const Case cases[] = {
        {"a symbolic link to a file",
         [&](const std::string& p) { (void)!symlink(target.c_str(), p.c_str()); },
         "it is a symbolic link", false},
        {"a symbolic link to nowhere",
         [&](const std::string& p) { (void)!symlink(dir.file("nowhere").c_str(), p.c_str()); },
         "it is a symbolic link", false},
        {"a FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, "not a regular file",
         false},
        {"a directory", [](const std::string& p) { mkdir(p.c_str(), 0700); }, "Is a directory",
         false},
        {"another user's file",
         [](const std::string& p) {
             // Mode 0666 lets anyone write, so the refusal has to come from the owner and not from
             // the permissions.
             writeFile(p, "theirs", 0666);
             (void)!chown(p.c_str(), 4244, 4244);
         },
         "it belongs to another user", true},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && geteuid() != 0) {
            std::printf("skipped: %s (needs root)\n", c.what);
            continue;
        }
        const std::string path = dir.file("case");
        // The cases share one path. Without the removal, symlink, mkfifo and mkdir would fail on
        // the previous case's object, and their results are ignored.
        tembro::test::removeTree(path);
        c.make(path);
        // Opening a FIFO for writing without a reader normally blocks, so that case also shows
        // that open() returns.
        const std::string refusal = capture(path);
        EXPECT_NE(std::string::npos, refusal.find("will not write " + path + ": ")) << c.what;
        EXPECT_NE(std::string::npos, refusal.find(c.refusal)) << c.what << ": " << refusal;
        EXPECT_EQ(std::string::npos, refusal.find('\n')) << "one line";
        if (c.needsRoot) {
            EXPECT_EQ("theirs", contentOf(path)) << c.what;
        }
    }
    EXPECT_EQ("kept", contentOf(target)) << "written through a link";
    // access() follows links and looks up the target itself, which must not have come into being.
    EXPECT_NE(0, access(dir.file("nowhere").c_str(), F_OK)) << "created through a link";
}

}  // namespace
