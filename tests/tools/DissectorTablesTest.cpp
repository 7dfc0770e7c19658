// The Wireshark dissector (tools/wireshark/tembro.lua) names every message
// type, direction, client and outcome the daemon's vocabulary has, as the
// vocabulary names them, and no others: a value added on one side only
// fails here.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>

#include "protocol/ClientTable.h"
#include "protocol/LinkCapture.h"
#include "protocol/LinkProtocol.h"

namespace {

namespace capture = tembro::capture;
using Table = std::map<unsigned, std::string>;

std::string dissector() {
    std::ifstream in(TEMBRO_TEST_SOURCE_DIR "/tools/wireshark/tembro.lua");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The entries `[KEY] = "TEXT"` of the Lua table `local NAME = { ... }`; keys
// in decimal or hexadecimal. Empty when there is no such table.
Table luaTable(const std::string& source, const std::string& name) {
    Table table;
    const std::string opening = "local " + name + " = {";
    const size_t start = source.find(opening);
    if (start == std::string::npos) {
        return table;
    }
    const size_t end = source.find('}', start);
    const std::string body = source.substr(start + opening.size(), end - start - opening.size());
    const std::regex entry(R"re(\[\s*(0[xX][0-9A-Fa-f]+|[0-9]+)\s*\]\s*=\s*"([^"]*)")re");
    for (std::sregex_iterator it(body.begin(), body.end(), entry), last; it != last; ++it) {
        const unsigned key = static_cast<unsigned>(std::stoul((*it)[1].str(), nullptr, 0));
        EXPECT_TRUE(table.emplace(key, (*it)[2].str()).second) << name << " twice has " << key;
    }
    return table;
}

// Every value of an 8-bit enumeration that describe() knows.
template <typename Enum>
Table described() {
    Table table;
    for (unsigned value = 0; value < 256; ++value) {
        if (const char* text = capture::describe(static_cast<Enum>(value))) {
            table.emplace(value, text);
        }
    }
    return table;
}

class DissectorTables : public ::testing::Test {
  protected:
    const std::string source = dissector();
};

TEST_F(DissectorTables, MessageTypes) {
    Table named;
    for (const tembro::message::Named& type : tembro::message::kNamed) {
        EXPECT_TRUE(named.emplace(type.type, type.name).second) << "named twice: " << type.type;
    }
    ASSERT_FALSE(source.empty()) << "no dissector";
    EXPECT_EQ(named, luaTable(source, "messageTypes"));
}

TEST_F(DissectorTables, DirectionsAndOutcomes) {
    EXPECT_EQ(described<capture::Direction>(), luaTable(source, "directions"));
    EXPECT_EQ(described<capture::Outcome>(), luaTable(source, "outcomes"));
}

TEST_F(DissectorTables, ClientsByTheirNumberInThePseudoHeader) {
    Table clients{{0, "none"}};
    for (const tembro::LocalClient& client : tembro::clients::kAll) {
        clients.emplace(capture::clientNumber(client.name), client.name);
    }
    EXPECT_EQ(clients, luaTable(source, "clients"));
}

TEST_F(DissectorTables, LargestPayload) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(source, match, std::regex(R"(local kMaxPayload = ([0-9]+))")));
    EXPECT_EQ(std::to_string(tembro::frame::kMaxPayloadLength), match[1].str());
}

}  // namespace
