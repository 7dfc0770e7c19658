// The links of the README and of docs/ that point into the tree point at
// files that are there, and their anchors at headings that are there, as
// the forge and a checkout resolve them (relative to the page).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/docs/MarkdownPage.h"
#include "tests/docs/PrintedLine.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using tembro::test::MarkdownPage;
using tembro::test::PrintedLine;
using tembro::test::TempDir;

std::vector<std::string> documentationPages() {
    const fs::path root(TEMBRO_TEST_SOURCE_DIR);
    std::vector<std::string> pages{(root / "README.md").string()};
    for (const auto& entry : fs::recursive_directory_iterator(root / "docs")) {
        if (entry.is_regular_file() && entry.path().extension() == ".md") {
            pages.push_back(entry.path().string());
        }
    }
    return pages;
}

// What is wrong with `link` on `page`: "" when it is outside the tree, or
// names a file (or folder) that exists and, for a page, an anchor it has.
std::string brokenLink(const MarkdownPage& page, const std::string& link) {
    static const std::regex scheme(R"(^[A-Za-z][A-Za-z0-9+.-]*:)");
    if (std::regex_search(link, scheme)) {
        return "";
    }
    const size_t hash = link.find('#');
    const std::string file = link.substr(0, hash);
    const std::string anchor = hash == std::string::npos ? "" : link.substr(hash + 1);
    const fs::path target =
        file.empty() ? fs::path(page.path()) : fs::path(page.path()).parent_path() / file;
    if (!fs::exists(target)) {
        return "no file " + target.lexically_normal().string();
    }
    if (anchor.empty()) {
        return "";
    }
    const auto linked = MarkdownPage::read(target.string());
    if (!linked || target.extension() != ".md") {
        return "an anchor into " + target.string() + ", which is no page";
    }
    if (linked->anchors().count(anchor) == 0) {
        return "no heading #" + anchor + " in " + target.lexically_normal().string();
    }
    return "";
}

TEST(DocsLinksTest, LinksIntoTheTreePointAtWhatIsThere) {
    const std::vector<std::string> pages = documentationPages();
    ASSERT_GT(pages.size(), 10u);
    size_t links = 0;
    for (const std::string& path : pages) {
        const auto page = MarkdownPage::read(path);
        ASSERT_TRUE(page) << path;
        for (const MarkdownPage::Link& link : page->links()) {
            ++links;
            const std::string broken = brokenLink(*page, link.target);
            EXPECT_EQ(broken, "") << path << ":" << link.line << ": " << link.target;
        }
    }
    EXPECT_GT(links, 50u) << "the links are found";
}

// The readers the documentation's tests stand on, on small pages and sources
// that hold what they must tell apart.
TEST(DocsLinksTest, PagesAreReadAsTheForgeRendersThem) {
    TempDir dir("docs-test");
    {
        std::ofstream page(dir.file("page.md"));
        page << "# Tested on musl\n"
                "See [it](other.md#a-b), ![a picture](pic.png \"title\") and `[no](link)`.\n"
                "```sh\n"
                "[not](a-link) `code`\n"
                "```\n"
                "## Tested on musl\n"
                "## The `fxhost` host (stand-in)\n"
                "[ref]: docs/x.md\n"
                "# DIAGNOSTICS\n"
                "| the line | what |\n"
                "|---|---|\n"
                "| `no callback for type TYPE` | a frame |\n"
                "## More\n"
                "| `still under it` | yes |\n"
                "# OTHER\n"
                "| `not under it` | no |\n";
    }
    const auto page = MarkdownPage::read(dir.file("page.md"));
    ASSERT_TRUE(page);
    std::vector<std::string> targets;
    for (const auto& link : page->links()) {
        targets.push_back(link.target);
    }
    EXPECT_EQ(targets, (std::vector<std::string>{"other.md#a-b", "pic.png", "docs/x.md"}));
    EXPECT_EQ(page->anchors(),
              (std::set<std::string>{"tested-on-musl", "tested-on-musl-1",
                                     "the-fxhost-host-stand-in", "diagnostics", "more", "other"}));
    EXPECT_EQ(page->firstCellsUnder("DIAGNOSTICS"),
              (std::vector<std::string>{"no callback for type TYPE", "still under it"}));
    EXPECT_NE(std::find(page->code().begin(), page->code().end(), "[no](link)"),
              page->code().end());
    EXPECT_EQ(brokenLink(*page, "#tested-on-musl-1"), "");
    EXPECT_NE(brokenLink(*page, "#tested-on-glibc"), "");
    EXPECT_NE(brokenLink(*page, "missing.md"), "");
    EXPECT_EQ(brokenLink(*page, "https://example.invalid/x.md"), "");
}

TEST(DocsLinksTest, PrintedLinesAreTheFormatStringsOfTheirCalls) {
    TempDir dir("docs-test");
    {
        std::ofstream source(dir.file("Source.cpp"));
        source << "void f() {\n"
                  "    printf(\"TC baud rate: %d\\n\", rate);\n"
                  "    std::printf(\n"
                  "        \"%s: %zu frames (%zu bytes) wait; \"\n"
                  "        \"frames are dropped\\n\", path, n, b);\n"
                  "    int used = snprintf(line, sizeof line, \"error: could not get value %d "
                  "%d\\n\", a, b);\n"
                  "    used += snprintf(line + used, size(x), \"%02X \", byte);\n"
                  "    fputs(line, stdout);\n"
                  "    fputs(monitor.text().c_str(), stdout);\n"
                  "    fatalError(\"FATAL: path longer than %zu: %s\", max(a, b), p);\n"
                  "    puts(\"100%% \\\"done\\\"\");\n"
                  "}\n";
    }
    std::vector<std::string> formats;
    for (const PrintedLine& line : PrintedLine::scan(dir.path())) {
        formats.push_back(line.format());
    }
    EXPECT_EQ(formats, (std::vector<std::string>{
                           "TC baud rate: %d",
                           "%s: %zu frames (%zu bytes) wait; frames are dropped",
                           "error: could not get value %d %d",
                           "FATAL: path longer than %zu: %s",
                           "100%% \"done\"",
                       }));
    const std::vector<PrintedLine> lines = PrintedLine::scan(dir.path());
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(lines[0].matches("TC baud rate: RATE"));
    EXPECT_FALSE(lines[0].matches("TC baud rate:"));
    EXPECT_FALSE(lines[0].matches("TC line rate: RATE"));
    EXPECT_TRUE(lines[1].matches("PATH: COUNT frames (BYTES bytes) wait; frames are dropped"));
    EXPECT_TRUE(lines[4].matches("100% \"done\""));
}

}  // namespace
