/*
 * Checks the command line of tembroclient and the text it prints, without opening a socket. The
 * local parse helper runs ClientCommandLine::parse on a list of arguments and keeps the status,
 * options and error text together. The options it yields are then fed to the path functions, while
 * Hex::parse, replyTypeOf and describe are tested directly on bytes and text.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "toolcli/ToolCommandLine.h"
#include "tools/common/Hex.h"
#include "tools/tembroclient/ClientCommandLine.h"

namespace {

struct Parsed {
    bool ok;
    int status;
    ClientOptions options;
    std::string error;
};

// The program name goes in before any pointer is taken, because inserting can move the strings and
// leave argv dangling. "/tmp" is the directory used when no -d is given, as the otbr case shows.
Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "tembroclient");
    std::vector<const char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    Parsed parsed;
    std::ostringstream out;
    std::ostringstream err;
    parsed.status = ClientCommandLine::parse(static_cast<int>(argv.size()), argv.data(), "/tmp",
                                             parsed.options, out, err);
    parsed.ok = parsed.status == ToolCommandLine::kProceed;
    parsed.error = err.str();
    return parsed;
}

}  // namespace

TEST(TembroClientCliTest, HexIsReadInPairsWithOptionalSeparators) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<uint8_t> bytes;
    };
    // Separators may stand between pairs but not inside one: "1 23" has an even look only if the
    // space is ignored, and it is refused like the odd "123". Text without digits is valid and
    // gives no bytes.
    const Case cases[] = {
        {"0001 0002 aaBB", true, {0x00, 0x01, 0x00, 0x02, 0xAA, 0xBB}},
        {"09:00:00:00", true, {0x09, 0x00, 0x00, 0x00}},
        {"", true, {}},
        {"  ", true, {}},
        {"0g", false, {}},
        {"123", false, {}},
        {"1 23", false, {}},
        {"0x01", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes;
        std::string error;
        EXPECT_EQ(c.ok, Hex::parse(c.text, bytes, &error)) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.bytes, bytes) << c.text;
        } else {
            EXPECT_NE(std::string::npos, error.find("bad hex")) << c.text << ": " << error;
        }
    }
}

TEST(TembroClientCliTest, RequestModeJoinsHexArgumentsAndNamesThePaths) {
    const Parsed parsed = parse({"-w", "250", "-d", "/run/x", "kvp", "1401", "0001", "7f"});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_FALSE(parsed.options.listen);
    EXPECT_EQ(250, parsed.options.waitMs);
    EXPECT_EQ((std::vector<uint8_t>{0x14, 0x01, 0x00, 0x01, 0x7F}), parsed.options.request);
    EXPECT_EQ("/run/x/tc_2_kvp", ClientCommandLine::ownPath(parsed.options));
    EXPECT_EQ("/run/x/kvp_2_tc", ClientCommandLine::daemonPath(parsed.options));

    // An empty argument is still a request, one of no bytes. haveRequest tells it from a missing
    // one, which is refused as "no request".
    const Parsed empty = parse({"otbr", ""});
    ASSERT_TRUE(empty.ok) << empty.error;
    EXPECT_TRUE(empty.options.haveRequest);
    EXPECT_TRUE(empty.options.request.empty());
    EXPECT_EQ("/tmp/otbr_2_tc", ClientCommandLine::daemonPath(empty.options));

    // Listening needs no request, and the wait is 1000 ms when -w is not given.
    const Parsed listen = parse({"-l", "kvp"});
    ASSERT_TRUE(listen.ok) << listen.error;
    EXPECT_TRUE(listen.options.listen);
    EXPECT_EQ(1000, listen.options.waitMs);
}

TEST(TembroClientCliTest, WrongCommandLinesAreRefusedWithAReason) {
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    };
    // The wait must be a number within range: 3600001 is one millisecond more than an hour and is
    // refused just as a word is.
    const Case cases[] = {
        {{}, "CLIENT is required"},
        {{"c2", "0001 0000"}, "unknown client 'c2'"},
        {{"c1"}, "no request"},
        {{"-l", "c1", "0001"}, "listen mode takes no request"},
        {{"-w", "soon", "c1", "00"}, "bad wait"},
        {{"-w", "3600001", "c1", "00"}, "bad wait"},
        {{"-w"}, "-w: 1 required MS missing"},
        {{"-x", "c1", "00"}, "not expected: -x"},
        {{"c1", "zz"}, "bad hex"},
    };
    for (const Case& c : cases) {
        const Parsed parsed = parse(c.args);
        EXPECT_EQ(2, parsed.status) << c.reason;
        EXPECT_NE(std::string::npos, parsed.error.find(c.reason)) << parsed.error;
        EXPECT_EQ(0u, parsed.error.find("tembroclient: ")) << parsed.error;
        // The first newline must be the last character. An empty error would pass here, as both
        // sides become npos, so the checks above are what rule it out.
        EXPECT_EQ(parsed.error.size() - 1, parsed.error.find('\n')) << "one line: " << parsed.error;
    }
}

// The flip works both ways: 0x1401 becomes 0x9401 and 0x8001 becomes 0x0001. With fewer than two
// bytes there is no type, and -1 is returned, which no 16-bit type can equal.
TEST(TembroClientCliTest, ReplyTypeFlipsTheTopBitOfAWholeType) {
    EXPECT_EQ(0x9401, ClientCommandLine::replyTypeOf({0x14, 0x01, 0x00, 0x00}));
    EXPECT_EQ(0x0001, ClientCommandLine::replyTypeOf({0x80, 0x01}));
    EXPECT_EQ(-1, ClientCommandLine::replyTypeOf({0x14}));
    EXPECT_EQ(-1, ClientCommandLine::replyTypeOf({}));
}

TEST(TembroClientCliTest, EachDatagramIsOneLineWithItsTypeDecoded) {
    struct Case {
        std::vector<uint8_t> data;
        bool payloads;
        int expectedReply;
        const char* line;
    };
    // A datagram is called a reply only if its type equals expectedReply, so 0x9401 is a plain
    // frame when 0x8001 is awaited. Bytes 2 and 3 give the payload length; if they claim 5 and
    // only 1 follows the 4-byte header, both numbers are printed. With payloads set the bytes are
    // not read as a header at all.
    const Case cases[] = {
        {{0x80, 0x01, 0x00, 0x02, 0xDE, 0xAD},
         false,
         0x8001,
         "reply type 0x8001, payload 2 bytes: 80 01 00 02 de ad"},
        {{0x94, 0x01, 0x00, 0x01, 0x05},
         false,
         0x8001,
         "frame type 0x9401, payload 1 bytes: 94 01 00 01 05"},
        {{0x94, 0x01, 0x00, 0x05, 0x05},
         false,
         -1,
         "frame type 0x9401, payload 5 bytes (datagram holds 1): 94 01 00 05 05"},
        {{0x94, 0x01}, false, -1, "short datagram, 2 bytes: 94 01"},
        {{0x0a, 0x0b, 0x0c}, true, -1, "payload of 0x8901, 3 bytes: 0a 0b 0c"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.line, ClientCommandLine::describe(c.data.data(), c.data.size(), c.payloads,
                                                      c.expectedReply));
    }
}
