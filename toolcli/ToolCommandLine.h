#pragma once

#include <CLI/CLI.hpp>

#include <ostream>
#include <string>

// The manners every command-line tool of the project shares, on top of CLI11:
// --help prints the usage on standard output and exits 0, --version prints
// "NAME VERSION" and exits 0, and bad use is refused with one line on standard
// error and exit status 2. CLI11 reports errors by throwing; they are caught
// here and never leave this class.
class ToolCommandLine {
  public:
    // What parse() returns when the program is to go on.
    static constexpr int kProceed = -1;
    static constexpr int kBadUse = 2;

    // `description` heads the help; `footer` ends it (modes, exit statuses).
    ToolCommandLine(const std::string& name, const std::string& description,
                    const std::string& footer = "");

    // Where the tool declares its options and positional arguments.
    CLI::App& app() { return cli; }

    // Reads argv. Help and version go to `out`, a refusal to `err`; the
    // return value is kProceed or the exit status to end with. `check`, when
    // given, runs after a successful read and returns a refusal (empty when
    // the combination of arguments is fine).
    template <typename Check>
    int parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err, Check check);
    int parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
        return parse(argc, argv, out, err, [] { return std::string(); });
    }

    // The one line of a refusal, as parse() prints it.
    int refuse(const std::string& reason, std::ostream& err) const;

    std::string version() const;

  private:
    // Fills `reason` and returns kBadUse, or returns kProceed / 0 for help
    // and version after printing them.
    int read(int argc, const char* const* argv, std::ostream& out, std::string& reason);

    std::string name;
    CLI::App cli;
};

template <typename Check>
int ToolCommandLine::parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                           Check check) {
    std::string reason;
    const int status = read(argc, argv, out, reason);
    if (status == kProceed) {
        reason = check();
    }
    if (!reason.empty()) {
        return refuse(reason, err);
    }
    return status;
}
