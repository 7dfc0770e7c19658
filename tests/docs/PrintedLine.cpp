#include "tests/docs/PrintedLine.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace tembro::test {

namespace {

const std::regex kCall(R"(\b(?:std::)?(printf|puts|fputs|fprintf|snprintf|fatalError)\s*\()");
const std::regex kConversion(R"(%[-+ #0]*[0-9*]*(\.[0-9*]+)?(hh|h|ll|l|z|j|t|L)?[diouxXeEfgGcsp])");

// The string literals of the call whose argument list opens at `open`, the
// first one and those written right after it, joined and unescaped: the
// format. Empty when the call's first literal comes after another argument
// that is no literal and no expression of one (fputs(line, stdout)).
std::string formatOfCall(const std::string& source, size_t open) {
    std::string format;
    bool inFormat = false;
    int depth = 0;
    for (size_t at = open; at < source.size(); ++at) {
        const char c = source[at];
        if (c == '"') {
            std::string literal;
            for (++at; at < source.size() && source[at] != '"'; ++at) {
                if (source[at] == '\\' && at + 1 < source.size()) {
                    const char escaped = source[++at];
                    literal += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
                } else {
                    literal += source[at];
                }
            }
            if (depth == 1) {
                format += literal;
                inFormat = true;
            }
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            continue;
        }
        if (inFormat) {
            break;
        }
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (--depth == 0) {
                break;
            }
        }
    }
    return format;
}

std::string escaped(const std::string& text) {
    static const std::string special = R"(\^$.|?*+()[]{})";
    std::string out;
    for (char c : text) {
        if (special.find(c) != std::string::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

}  // namespace

std::vector<PrintedLine> PrintedLine::scan(const std::string& dir) {
    std::vector<PrintedLine> lines;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string extension = entry.path().extension().string();
        if (entry.is_regular_file() &&
            (extension == ".cpp" || extension == ".c" || extension == ".h")) {
            files.push_back(entry.path());
        }
    }
    for (const auto& path : files) {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        const std::string source = text.str();
        for (auto it = std::sregex_iterator(source.begin(), source.end(), kCall);
             it != std::sregex_iterator(); ++it) {
            const size_t open = static_cast<size_t>(it->position(0) + it->length(0)) - 1;
            std::istringstream format(formatOfCall(source, open));
            std::string line;
            while (std::getline(format, line)) {
                const std::string words = std::regex_replace(line, kConversion, "");
                bool hasWord = false;
                for (unsigned char c : words) {
                    hasWord = hasWord || std::isalpha(c);
                }
                if (hasWord) {
                    lines.push_back(PrintedLine(line, path.string()));
                }
            }
        }
    }
    return lines;
}

PrintedLine::PrintedLine(std::string format, std::string file)
    : format_(std::move(format)), file_(std::move(file)) {
    std::string pattern;
    size_t at = 0;
    for (auto it = std::sregex_iterator(format_.begin(), format_.end(), kConversion);
         it != std::sregex_iterator(); ++it) {
        pattern += escaped(format_.substr(at, static_cast<size_t>(it->position(0)) - at));
        pattern += "(.+)";
        at = static_cast<size_t>(it->position(0) + it->length(0));
    }
    pattern += escaped(format_.substr(at));
    // "%%" prints one "%".
    size_t percent = 0;
    while ((percent = pattern.find("%%", percent)) != std::string::npos) {
        pattern.replace(percent, 2, "%");
        ++percent;
    }
    pattern_ = std::regex(pattern);
}

bool PrintedLine::matches(const std::string& text) const {
    return std::regex_match(text, pattern_);
}

}  // namespace tembro::test
