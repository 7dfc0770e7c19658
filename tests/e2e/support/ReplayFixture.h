#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/support/DaemonFixture.h"

namespace tembro::test {

// tembroreplay playing a session of the corpus (tests/sessions) against the
// daemon of the build on the fixture's link: the tool opens the link (the
// pseudo-terminal, or the driver stand-in), the daemon is started once it
// says it is ready, and the tool's JSON report is read when it ends.
class ReplayFixture : public DaemonFixture {
  public:
    // Every session of the corpus, by name.
    static std::vector<std::string> sessions();

  protected:
    struct Replayed {
        int status = -1;
        // The report's outcome counts by "CLIENT OUTCOME": recorded and now.
        std::map<std::string, size_t> recorded;
        std::map<std::string, size_t> now;
        // The report's differences as "TIME TYPE recorded: ... now: ..." lines.
        std::vector<std::string> differences;
        size_t records = 0;
        double playedSeconds = -1;
        // The tool's whole output, for a failure's message.
        std::string output;
    };

    // A session of the corpus: its capture's path.
    static std::string session(const std::string& name);
    // What `name.mended` says today's daemon gives where the recording
    // shows a fault mended since: count by "CLIENT OUTCOME"; none when the
    // session has no such file.
    static std::optional<std::map<std::string, size_t>> mended(const std::string& name);

    // Plays the capture at `path` with `options` and reads the report.
    Replayed replay(const std::string& path, const std::vector<std::string>& options = {});
};

}  // namespace tembro::test
