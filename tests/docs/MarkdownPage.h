#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tembro::test {

// A Markdown file of the documentation, read as the forge renders it:
// what is code, where its links point, which anchors its headings give.
class MarkdownPage {
  public:
    struct Link {
        std::string target;
        int line;
    };

    static std::optional<MarkdownPage> read(const std::string& path);

    const std::string& path() const { return path_; }
    const std::string& text() const { return text_; }
    // Every inline code span and every line of a fenced block.
    const std::vector<std::string>& code() const { return code_; }
    // Inline links and images, and reference definitions, outside code.
    const std::vector<Link>& links() const { return links_; }
    // The anchors of the headings, as the forge makes them ("## Tested on
    // musl" gives "tested-on-musl"; a repeated one gets "-1", "-2", ...).
    const std::set<std::string>& anchors() const { return anchors_; }
    // The first cell of every table row under the heading named `section`
    // (until the next heading of its level or above), its code alone.
    std::vector<std::string> firstCellsUnder(const std::string& section) const;

  private:
    explicit MarkdownPage(std::string path, std::string text);

    std::string path_;
    std::string text_;
    std::vector<std::string> lines_;
    std::vector<std::string> code_;
    std::vector<Link> links_;
    std::set<std::string> anchors_;
};

}  // namespace tembro::test
