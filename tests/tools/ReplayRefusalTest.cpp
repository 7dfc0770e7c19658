// tembroreplay reads the whole capture before it plays anything: a file it
// refuses, or cannot play on the line it is given, is refused in one line
// with exit status 2, and nothing is sent to the daemon's sockets or
// written to a line.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "protocol/CaptureCodec.h"
#include "tests/support/TempDir.h"

namespace {

namespace capture = tembro::capture;

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A unix socket of `type` bound at `path` (listening, for a stream socket).
int bound(const std::string& path, int type) {
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    if (type == SOCK_STREAM) {
        EXPECT_EQ(listen(fd, 4), 0);
    }
    return fd;
}

// A capture of the link with one standing frame to kvp.
std::string oneRecord() {
    std::string file(capture::kGlobalHeaderLength + capture::kRecordHeadLength + 4, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(&file[0]);
    capture::writeGlobalHeader(bytes);
    capture::writeRecordHead(bytes + capture::kGlobalHeaderLength, 1700000000000000,
                             capture::Direction::FromCoprocessor, 2, capture::Outcome::Delivered,
                             4);
    const unsigned char frame[] = {0x94, 0x01, 0x00, 0x00};
    std::memcpy(bytes + capture::kGlobalHeaderLength + capture::kRecordHeadLength, frame, 4);
    return file;
}

// The capture with the daemon's note that the line went, after its record.
std::string lineGoesAfter(std::string file) {
    const std::string why = "hung up";
    std::string note(capture::kRecordHeadLength, '\0');
    capture::writeRecordHead(reinterpret_cast<unsigned char*>(&note[0]), 1700000000500000,
                             capture::Direction::Note, 0, capture::Outcome::LineGone,
                             static_cast<uint32_t>(why.size()));
    return file + note + why;
}

TEST(ReplayRefusalTest, AFileThatIsNoWholeCaptureOfTheLinkPlaysNothing) {
    const std::string good = oneRecord();
    std::string otherLink = good;
    otherLink[20] = 1;  // link type 1, little-endian as written here
    struct Case {
        const char* what;
        std::string bytes;
        const char* says;
        const char* options;
    };
    const Case cases[] = {
        {"not pcap", "#!/bin/sh\necho hello\n", "not a capture that can be read", ""},
        {"another link type", otherLink, "not a capture of the link", ""},
        {"cut in the middle of a record", good.substr(0, good.size() - 2),
         "cut short in the middle of record 1", ""},
        // Only a line the tool made can it take away.
        {"a line that goes away, on a line that exists", lineGoesAfter(good),
         "the line goes away at 0.500 s, and --line is a line this tool cannot take away",
         "--line "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const tembro::test::TempDir dir("tembro-rf");
        const std::string session = dir.file("session.pcap");
        writeFile(session, c.bytes);
        // Where the daemon would be: its socket for c1 and its monitor.
        const int daemon = bound(dir.file("c1_2_tc"), SOCK_DGRAM);
        const int monitor = bound(dir.file("tc_monitor"), SOCK_STREAM);
        const std::string command = std::string(TEMBRO_TEST_BIN_DIR) + "/tembroreplay " +
                                    c.options + "-d " + dir.path() + " -m " + dir.path() + " " +
                                    session + " " + dir.file("link") + " </dev/null >" +
                                    dir.file("out") + " 2>" + dir.file("err");
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
        const std::string err = readFile(dir.file("err"));
        EXPECT_EQ(err.find("tembroreplay: " + session + ": "), 0u) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        EXPECT_EQ(readFile(dir.file("out")), "");
        struct stat st {};
        EXPECT_NE(lstat(dir.file("link").c_str(), &st), 0) << "a line was made";
        unsigned char datagram[64];
        EXPECT_LT(recv(daemon, datagram, sizeof datagram, 0), 0)
            << "the daemon's socket was sent to";
        pollfd asked{monitor, POLLIN, 0};
        EXPECT_EQ(poll(&asked, 1, 0), 0) << "the monitor was asked";
        close(daemon);
        close(monitor);
    }
}

}  // namespace
