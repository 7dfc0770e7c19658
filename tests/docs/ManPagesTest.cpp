// What the programs say and what their manual pages say agree: every option a
// program's --help lists, and every command it lists, appears in its page;
// every line the daemon can print appears in its page's diagnostics, and
// every line there is one the daemon prints; every function of a library's
// header appears in its page. A new option, command, message or function
// without its line in the page fails here. The pages, and what each is held
// against, are docs/man's (cmake/TembroManPages.cmake).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/docs/MarkdownPage.h"
#include "tests/docs/PrintedLine.h"

namespace {

using tembro::test::MarkdownPage;
using tembro::test::PrintedLine;

struct Page {
    std::string source;
    std::string program;
    std::vector<std::string> helps;
    std::string messages;
    std::string header;
};

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(text);
    while (std::getline(in, field, separator)) {
        fields.push_back(field);
    }
    if (!text.empty() && text.back() == separator) {
        fields.emplace_back();
    }
    return fields;
}

std::vector<Page> pages() {
    std::vector<Page> pages;
    std::ifstream manifest(TEMBRO_TEST_MAN_PAGES);
    std::string line;
    while (std::getline(manifest, line)) {
        const std::vector<std::string> fields = split(line, '\t');
        if (fields.size() != 5) {
            continue;
        }
        pages.push_back({fields[0], fields[1],
                         fields[2].empty() ? std::vector<std::string>{} : split(fields[2], '|'),
                         fields[3], fields[4]});
    }
    return pages;
}

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// What `program args` prints on standard output, or "" when it fails.
std::string helpOf(const std::string& program, const std::string& args) {
    char pattern[] = "/tmp/docs-help-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) {
        return "";
    }
    close(fd);
    const std::string command = std::string(TEMBRO_TEST_LAUNCHER) + " '" + program + "' " + args +
                                " </dev/null >'" + pattern + "' 2>/dev/null";
    const int status = std::system(command.c_str());
    std::string out = readFile(pattern);
    unlink(pattern);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "";
}

// The options a help text defines: the first words of its lines that start
// with an option ("  -h,--help", "  -d DIR=/tmp", "  --pcap FILE").
std::set<std::string> optionsOf(const std::string& help) {
    static const std::regex definition(R"(^\s+(-[^\s=]*))");
    static const std::regex option(R"(--?[A-Za-z][A-Za-z0-9-]*)");
    std::set<std::string> options;
    std::istringstream in(help);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch first;
        if (!std::regex_search(line, first, definition)) {
            continue;
        }
        const std::string words = first[1].str();
        for (auto it = std::sregex_iterator(words.begin(), words.end(), option);
             it != std::sregex_iterator(); ++it) {
            options.insert(it->str());
        }
    }
    return options;
}

// The commands a help text lists: the first word of each line indented by
// two blanks under a heading that names commands ("Commands, from the
// script, ...:", "Subcommands:").
std::set<std::string> commandsOf(const std::string& help) {
    static const std::regex command(R"(^  ([a-z][a-z-]*)\b)");
    std::set<std::string> commands;
    std::istringstream in(help);
    std::string line;
    bool listing = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != ' ') {
            listing = line.find("ommands") != std::string::npos && line.back() == ':';
            continue;
        }
        std::smatch match;
        if (listing && std::regex_search(line, match, command)) {
            commands.insert(match[1].str());
        }
    }
    return commands;
}

bool mentionsOption(const std::string& page, const std::string& option) {
    const std::regex word("(^|[^A-Za-z0-9-])" + option + "($|[^A-Za-z0-9-])");
    return std::regex_search(page, word);
}

TEST(ManPagesTest, EveryPageIsRead) {
    const std::vector<Page> all = pages();
    ASSERT_FALSE(all.empty()) << TEMBRO_TEST_MAN_PAGES;
    for (const Page& page : all) {
        EXPECT_TRUE(MarkdownPage::read(page.source)) << page.source;
    }
}

TEST(ManPagesTest, OptionsAndCommandsOfTheHelpAppearInThePage) {
    for (const Page& page : pages()) {
        if (page.program.empty()) {
            continue;
        }
        const std::string text = readFile(page.source);
        for (const std::string& args : page.helps) {
            SCOPED_TRACE(page.program + " " + args + " against " + page.source);
            const std::string help = helpOf(page.program, args);
            ASSERT_FALSE(help.empty()) << "no help";
            const std::set<std::string> options = optionsOf(help);
            EXPECT_TRUE(options.count("--help")) << help;
            for (const std::string& option : options) {
                EXPECT_TRUE(mentionsOption(text, option))
                    << option << " is in the help but not in the page";
            }
            const std::vector<std::string> code = MarkdownPage::read(page.source)->code();
            for (const std::string& command : commandsOf(help)) {
                bool described = false;
                for (const std::string& span : code) {
                    described = described || span == command || span.rfind(command + " ", 0) == 0;
                }
                EXPECT_TRUE(described)
                    << "the command " << command << " is in the help but not in the page";
            }
        }
    }
}

TEST(ManPagesTest, EveryLineTheProgramPrintsIsInItsPageAndNoOther) {
    for (const Page& page : pages()) {
        if (page.messages.empty()) {
            continue;
        }
        SCOPED_TRACE(page.messages + " against " + page.source);
        const std::vector<PrintedLine> printed = PrintedLine::scan(page.messages);
        ASSERT_GT(printed.size(), 10u) << "the scan finds the lines";
        const std::vector<std::string> listed =
            MarkdownPage::read(page.source)->firstCellsUnder("DIAGNOSTICS");
        ASSERT_FALSE(listed.empty()) << "a DIAGNOSTICS table, a line a row";
        for (const PrintedLine& line : printed) {
            bool found = false;
            for (const std::string& row : listed) {
                found = found || line.matches(row);
            }
            EXPECT_TRUE(found) << "\"" << line.format() << "\" (" << line.file()
                               << ") has no row in DIAGNOSTICS";
        }
        for (const std::string& row : listed) {
            bool printedSo = false;
            for (const PrintedLine& line : printed) {
                printedSo = printedSo || line.matches(row);
            }
            EXPECT_TRUE(printedSo) << "\"" << row << "\" is in DIAGNOSTICS but not printed";
        }
    }
}

TEST(ManPagesTest, EveryFunctionOfTheHeaderIsInItsPage) {
    // A declaration: a name, its parameters (without parentheses), ";".
    static const std::regex declaration(R"(\b([A-Za-z_]\w*)\s*\(([^;{}()]*)\)\s*;)");
    static const std::regex comment(R"(/\*[\s\S]*?\*/|//[^\n]*|#[^\n]*)");
    for (const Page& page : pages()) {
        if (page.header.empty()) {
            continue;
        }
        SCOPED_TRACE(page.header + " against " + page.source);
        const std::string header = std::regex_replace(readFile(page.header), comment, "");
        const std::string text = readFile(page.source);
        int functions = 0;
        for (auto it = std::sregex_iterator(header.begin(), header.end(), declaration);
             it != std::sregex_iterator(); ++it) {
            const std::string name = (*it)[1].str();
            ++functions;
            EXPECT_TRUE(std::regex_search(text, std::regex("\\b" + name + "(\\*\\*)?\\(")))
                << name << "() is in the header but not in the page";
        }
        EXPECT_GT(functions, 1) << "the scan finds the functions";
    }
}

// The scans themselves, on what they must find and leave.
TEST(ManPagesTest, HelpOptionsAndCommandsAreReadFromTheirLines) {
    const std::string help =
        "Usage: tool [OPTIONS] PATH\n"
        "  e.g. tool capture -w - | wireshark -k -i -\n"
        "Options:\n"
        "  -h,--help                   Print this help message and exit\n"
        "  -d DIR=/tmp                 Socket directory\n"
        "  --driver-poll none|ready=none\n"
        "                              none: the file has no poll, -x no option\n"
        "Commands, from the script:\n"
        "  send TYPE [HEX]\n"
        "        a frame of that type\n"
        "  noise drop AT, or off\n";
    EXPECT_EQ(optionsOf(help), (std::set<std::string>{"-h", "--help", "-d", "--driver-poll"}));
    EXPECT_EQ(commandsOf(help), (std::set<std::string>{"send", "noise"}));
    EXPECT_TRUE(mentionsOption("**--driver-poll** none", "--driver-poll"));
    EXPECT_FALSE(mentionsOption("**--driver-poll** none", "--driver"));
}

}  // namespace
