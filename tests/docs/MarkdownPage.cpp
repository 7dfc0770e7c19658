#include "tests/docs/MarkdownPage.h"

#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <utility>

namespace tembro::test {

namespace {

bool isFence(const std::string& line) {
    const size_t start = line.find_first_not_of(' ');
    return start != std::string::npos && line.compare(start, 3, "```") == 0;
}

// The heading's level (0: not a heading) and its text.
std::pair<int, std::string> heading(const std::string& line) {
    size_t level = 0;
    while (level < line.size() && line[level] == '#') {
        ++level;
    }
    if (level == 0 || level > 6 || level == line.size() || line[level] != ' ') {
        return {0, ""};
    }
    std::string text = line.substr(level + 1);
    while (!text.empty() && (text.back() == '#' || text.back() == ' ')) {
        text.pop_back();
    }
    return {static_cast<int>(level), text};
}

std::string anchorOf(const std::string& title) {
    std::string anchor;
    for (unsigned char c : title) {
        if (std::isalnum(c) || c == '-' || c == '_') {
            anchor += static_cast<char>(std::tolower(c));
        } else if (c == ' ') {
            anchor += '-';
        } else if (c >= 0x80) {
            anchor += static_cast<char>(c);
        }
    }
    return anchor;
}

// The line with its code spans taken out (into `spans`).
std::string withoutCode(const std::string& line, std::vector<std::string>* spans) {
    std::string rest;
    size_t at = 0;
    while (at < line.size()) {
        if (line[at] != '`') {
            rest += line[at++];
            continue;
        }
        size_t ticks = line.find_first_not_of('`', at) - at;
        const std::string fence(ticks, '`');
        const size_t end = line.find(fence, at + ticks);
        if (end == std::string::npos) {
            rest += line.substr(at);
            break;
        }
        std::string span = line.substr(at + ticks, end - at - ticks);
        if (span.size() >= 2 && span.front() == ' ' && span.back() == ' ') {
            span = span.substr(1, span.size() - 2);
        }
        spans->push_back(span);
        at = end + ticks;
    }
    return rest;
}

}  // namespace

std::optional<MarkdownPage> MarkdownPage::read(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        return std::nullopt;
    }
    std::stringstream text;
    text << file.rdbuf();
    return MarkdownPage(path, text.str());
}

MarkdownPage::MarkdownPage(std::string path, std::string text)
    : path_(std::move(path)), text_(std::move(text)) {
    static const std::regex inlineLink(R"(\]\(\s*<?([^()\s>]+)>?(\s+"[^"]*")?\s*\))");
    static const std::regex definition(R"(^\s{0,3}\[[^\]]+\]:\s*<?([^\s>]+)>?)");
    std::istringstream in(text_);
    std::string line;
    bool fenced = false;
    std::map<std::string, int> seen;
    for (int number = 1; std::getline(in, line); ++number) {
        lines_.push_back(line);
        if (isFence(line)) {
            fenced = !fenced;
            continue;
        }
        if (fenced) {
            code_.push_back(line);
            continue;
        }
        const std::string prose = withoutCode(line, &code_);
        for (auto it = std::sregex_iterator(prose.begin(), prose.end(), inlineLink);
             it != std::sregex_iterator(); ++it) {
            links_.push_back({(*it)[1].str(), number});
        }
        std::smatch match;
        if (std::regex_search(prose, match, definition)) {
            links_.push_back({match[1].str(), number});
        }
        const auto [level, title] = heading(line);
        if (level > 0) {
            const std::string anchor = anchorOf(title);
            const int count = seen[anchor]++;
            anchors_.insert(count == 0 ? anchor : anchor + "-" + std::to_string(count));
        }
    }
}

std::vector<std::string> MarkdownPage::firstCellsUnder(const std::string& section) const {
    std::vector<std::string> cells;
    int inside = 0;
    for (const std::string& line : lines_) {
        const auto [level, title] = heading(line);
        if (level > 0) {
            if (inside > 0 && level <= inside) {
                break;
            }
            if (title == section) {
                inside = level;
            }
            continue;
        }
        if (inside == 0 || line.rfind("| ", 0) != 0) {
            continue;
        }
        const size_t end = line.find(" |", 1);
        std::vector<std::string> spans;
        withoutCode(line.substr(2, end == std::string::npos ? std::string::npos : end - 2), &spans);
        if (spans.size() == 1) {
            cells.push_back(spans.front());
        }
    }
    return cells;
}

}  // namespace tembro::test
