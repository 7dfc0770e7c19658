#pragma once

#include <regex>
#include <string>
#include <vector>

namespace tembro::test {

// A line a program prints, as its source writes it: the format string of a
// printf, puts, fputs, fprintf, snprintf or fatalError call, one line of it.
// A page writes the line with a word in capitals where the format has a
// conversion ("no callback for type TYPE" for "no callback for type %04X").
class PrintedLine {
  public:
    // Every such line of the C and C++ files under `dir`. Formats made only of
    // conversions and blanks (pieces of a line built in steps) are left out.
    static std::vector<PrintedLine> scan(const std::string& dir);

    const std::string& format() const { return format_; }
    const std::string& file() const { return file_; }
    // Whether `text` is this line with its conversions written as words.
    bool matches(const std::string& text) const;

  private:
    PrintedLine(std::string format, std::string file);

    std::string format_;
    std::string file_;
    std::regex pattern_;
};

}  // namespace tembro::test
