// tembroreplay: a recorded session of the link played against a running
// daemon, both ends, and its outcomes compared with the recording's.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "toolcli/ToolCommandLine.h"
#include "tools/tembroreplay/OutcomeComparison.h"
#include "tools/tembroreplay/Replay.h"
#include "tools/tembroreplay/ReplayCommandLine.h"
#include "tools/tembroreplay/ReplayPlan.h"
#include "tools/tembroreplay/ReplayReport.h"
#include "tools/tembroreplay/SessionFile.h"
#include "tools/tembroreplay/SocketCapacity.h"

namespace {

// Runs in signal context, so Replay::interrupt() must keep to what is allowed in a signal handler.
void onSignal(int) {
    Replay::interrupt();
}

// Writes to stderr, which keeps stdout for the report, and hands the status back so that main can
// return it in one statement.
int fail(const std::string& why, int status) {
    std::fprintf(stderr, "tembroreplay: %s\n", why.c_str());
    return status;
}

// Fills in what is known without playing; lostNow, played and notes are left to the caller. The
// plan's window holds indices into session.records, so the plan must have been made from this same
// session.
ReplayReport::Facts factsOf(const ReplayOptions& options, const SessionFile::Contents& session,
                            const ReplayPlan& plan) {
    ReplayReport::Facts facts;
    facts.file = options.session;
    facts.recordedAt = session.recordedAt;
    facts.records = plan.window().size();
    if (!plan.window().empty()) {
        // Times count from the file's first record, not the window's: with the first record at
        // 1,000,000 and the window starting at 4,500,000, from is 3.5 s. The cast to signed makes
        // a record stamped before the first come out negative.
        const uint64_t first = session.records.front().wallMicros;
        facts.from = std::chrono::microseconds{
            static_cast<int64_t>(session.records[plan.window().front()].wallMicros - first)};
        facts.to = std::chrono::microseconds{
            static_cast<int64_t>(session.records[plan.window().back()].wallMicros - first)};
    }
    facts.speed = options.plan.speed;
    facts.readsAsRecorded = options.plan.readsAsRecorded;
    facts.lostRecorded = session.lostRecords;
    return facts;
}

// Prints the comparison and returns the exit status: 0 where the outcomes are the same, 1 where
// they differ. Without a replay there are no measured absences, and away stays empty.
int report(const ReplayOptions& options, const ReplayReport::Facts& facts,
           const SessionFile::Contents& session, const ReplayPlan& plan,
           const std::vector<SessionRecord>& now,
           const std::vector<std::chrono::microseconds>& away = {}) {
    const OutcomeComparison::Result compared =
        OutcomeComparison::compare(session.records, plan, now, away);
    const std::string text =
        options.json ? ReplayReport::json(facts, compared) : ReplayReport::text(facts, compared);
    std::fputs(text.c_str(), stdout);
    return compared.same() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering lets a program that reads stdout through a pipe see the "ready" line while
    // the replay is still running.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    ReplayOptions options;
    const int status = ReplayCommandLine::parse(argc, argv, TEMBRO_SOCKET_DIR, TEMBRO_MONITOR_DIR,
                                                options, std::cout, std::cerr);
    if (status != ToolCommandLine::kProceed) {
        return status;
    }
    // Every file is read whole before anything is played.
    const SessionFile::Contents session = SessionFile::read(options.session);
    if (!session.error.empty()) {
        return fail(session.error, ToolCommandLine::kBadUse);
    }
    // Comparing two captures plays nothing, so this branch returns before the socket is measured
    // or a signal handler is set.
    if (!options.compareWith.empty()) {
        const SessionFile::Contents now = SessionFile::read(options.compareWith);
        if (!now.error.empty()) {
            return fail(now.error, ToolCommandLine::kBadUse);
        }
        // A capture without records reads as the daemon's by default, which says nothing about its
        // end, so it is let through.
        if (now.recordedAt != session.recordedAt && !now.records.empty()) {
            return fail(options.compareWith + " and " + options.session +
                            " were taken at different ends of the line",
                        ToolCommandLine::kBadUse);
        }
        const ReplayPlan plan = ReplayPlan::make(session.records, session.recordedAt, options.plan);
        ReplayReport::Facts facts = factsOf(options, session, plan);
        facts.lostNow = now.lostRecords;
        return report(options, facts, session, plan, now.records);
    }

    // The value already in the options serves as the fallback. This has to come before make(),
    // which is given these options.
    options.plan.socketHolds = SocketCapacity::measure(options.plan.socketHolds);
    const ReplayPlan plan = ReplayPlan::make(session.records, session.recordedAt, options.plan);
    // Checked before the replay is opened, so a session that cannot be played on this line is
    // refused without touching it.
    if (!plan.absences().empty() && options.line == ReplayOptions::Line::Existing) {
        char at[32];
        // Microseconds become seconds with three decimals: 12,345,678 gives "12.346".
        std::snprintf(at, sizeof at, "%.3f",
                      static_cast<double>(plan.absences().front().recordedAt.count()) / 1e6);
        return fail(options.session + ": the line goes away at " + at +
                        " s, and --line is a line this tool cannot take away: play it on a "
                        "pseudo-terminal or --driver, or leave the absence out with --from/--to",
                    ToolCommandLine::kBadUse);
    }
    // The zeroed flags leave SA_RESTART out, so a blocking call that a signal interrupts can
    // return with EINTR instead of being resumed.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A write to a peer that has closed then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    Replay replay(options, session, plan);
    const std::string error = replay.open();
    if (!error.empty()) {
        return fail(error, 1);
    }
    // Printed once open() has succeeded, so a script can wait for this line before it uses the
    // path.
    std::printf("ready %s\n", options.linkPath.c_str());
    const Replay::Result played = replay.play();
    if (!played.error.empty()) {
        return fail(played.error, 1);
    }
    ReplayReport::Facts facts = factsOf(options, session, plan);
    facts.played = played.played;
    facts.lostNow = played.lostNow;
    facts.notes = played.notes;
    // Here status 0 means that playing ended without an error, not that the outcomes matched; no
    // comparison has been made.
    if (!played.comparable) {
        std::printf(
            "played %zu records of %s on the co-processor's side; compare the capture "
            "taken where the daemon runs with --compare\n",
            plan.window().size(), options.session.c_str());
        for (const std::string& note : played.notes) {
            std::printf("note: %s\n", note.c_str());
        }
        return 0;
    }
    return report(options, facts, session, plan, played.now, played.away);
}
