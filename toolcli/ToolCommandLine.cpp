/*
 * Wraps a CLI11 parser so that tools share their handling of help, version and bad use. Parsing
 * turns the library's exceptions into a result: 0 when help or version was printed, kBadUse with a
 * reason for the caller to pass to refuse, or kProceed.
 */
#include "toolcli/ToolCommandLine.h"

ToolCommandLine::ToolCommandLine(const std::string& toolName, const std::string& description,
                                 const std::string& footer)
    : name(toolName), cli(description, toolName) {
    cli.set_version_flag("--version", version(), "Print the version and exit");
    if (!footer.empty()) {
        cli.footer(footer);
    }
}

std::string ToolCommandLine::version() const {
    return name + " " + TEMBRO_VERSION;
}

int ToolCommandLine::refuse(const std::string& reason, std::ostream& err) const {
    err << name << ": " << reason << " (try " << name << " --help)\n";
    err.flush();
    return kBadUse;
}

int ToolCommandLine::read(int argc, const char* const* argv, std::ostream& out,
                          std::string& reason) {
    try {
        // CLI11 derives its help and version exceptions from ParseError, so their handlers have to
        // stay ahead of that one.
        cli.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        out << cli.help();
        out.flush();
        return 0;
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << "\n";
        out.flush();
        return 0;
    } catch (const CLI::ParseError& e) {
        reason = e.what();
        return kBadUse;
    }
    return kProceed;
}
