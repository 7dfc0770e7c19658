/*
 * Turns the outcome of a comparison into a report, as text for a reader or as one line of JSON for
 * a program. Both forms are built from the same two inputs, the facts of the run and the
 * comparison's result, and share the helpers that name clients, outcomes, directions and types, so
 * the two agree on wording. Nothing is kept between calls. A negative played time in the facts
 * means that nothing was replayed, and what describes a replay is then left out. Both forms list
 * at most kListed differing frames but give their full number.
 */
#include "tools/tembroreplay/ReplayReport.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

#include "protocol/ClientTable.h"
#include "protocol/LinkCapture.h"

namespace {

using std::chrono::microseconds;

// Rounds to the decimals asked for: 1234567 microseconds with 3 decimals gives "1.235".
std::string seconds(microseconds at, int decimals) {
    char text[32];
    snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(at.count()) / 1e6);
    return text;
}

std::string milliseconds(microseconds at) {
    char text[32];
    snprintf(text, sizeof text, "%.3f", static_cast<double>(at.count()) / 1e3);
    return text;
}

// A value that describe() has no name for is shown by its number, as "outcome 200", since building
// a string from a null pointer is undefined.
std::string outcomeName(tembro::capture::Outcome outcome) {
    const char* name = tembro::capture::describe(outcome);
    return name != nullptr ? name : "outcome " + std::to_string(static_cast<int>(outcome));
}

std::string directionName(tembro::capture::Direction direction) {
    const char* name = tembro::capture::describe(direction);
    return name != nullptr ? name : "direction " + std::to_string(static_cast<int>(direction));
}

// A negative type stands for a frame too short to hold one. Others are padded to four hexadecimal
// digits, so 26 gives "001A".
std::string typeName(int type) {
    if (type < 0) {
        return "-";
    }
    char text[16];
    snprintf(text, sizeof text, "%04X", static_cast<unsigned>(type));
    return text;
}

// A frame missing on this side is a bare "none". One that is present but has client number 0 reads
// "none: " and its outcome, so the two can be told apart.
std::string side(const OutcomeComparison::Seen& seen) {
    if (!seen.present) {
        return "none";
    }
    return ReplayReport::clientName(seen.client) + ": " + outcomeName(seen.outcome);
}

// The missing frame becomes a JSON null, not an object with empty fields.
nlohmann::ordered_json sideJson(const OutcomeComparison::Seen& seen) {
    if (!seen.present) {
        return nullptr;
    }
    return {{"client", ReplayReport::clientName(seen.client)},
            {"outcome", outcomeName(seen.outcome)}};
}

// At infinite speed the recorded gaps are not meant to be kept, and without gaps there is no
// median to give. Both reports ask here, so they show or omit the timing together.
bool timed(const ReplayReport::Facts& facts, const OutcomeComparison::Result& result) {
    return result.timing.gaps > 0 && !std::isinf(facts.speed);
}

std::string ms(long long value) {
    return std::to_string(value) + " ms";
}

// One absence of the line, in a line.
std::string absenceLine(const OutcomeComparison::Absence& a) {
    std::string line = "the line away at " + seconds(a.at, 3) + " s";
    // This case comes first because an absence that began before the window has no going in it
    // whose reasons could be compared.
    if (!a.goneInWindow) {
        line += " (gone before the window: taken away at its start)";
    } else if (!a.whyRecorded.empty() || !a.whyNow.empty()) {
        // One reason may be known without the other; the unknown one is shown as a dash.
        line += " (" + (a.whyRecorded.empty() ? std::string("-") : a.whyRecorded) + "; now " +
                (a.whyNow.empty() ? std::string("-") : a.whyNow) + ")";
    }
    line += ":";
    // Negative durations mean unknown. Zero is a real duration and is printed.
    if (a.recordedMs >= 0) {
        line += " recorded " + ms(a.recordedMs) + ",";
    }
    if (a.playedMs >= 0) {
        line += " played " + ms(a.playedMs) + ",";
    }
    line += a.nowMs >= 0 ? " now " + ms(a.nowMs) : std::string(" now not back");
    // Without a return in the window there is nothing to judge, so the line ends before any
    // verdict.
    if (!a.backInWindow) {
        return line + "; back after the window's end, its return not compared";
    }
    // Signed, and meaningful only once a negative nowMs has been ruled out below. With nowMs 7000
    // and meantMs 5000 it is 2000, printed as "2000 ms later"; with nowMs 3000 it is -2000,
    // printed as "2000 ms sooner".
    const long long later = a.nowMs - a.meantMs;
    if (a.endedAlike) {
        return line + ": as recorded";
    }
    if (a.nowMs < 0) {
        return line + ": ended differently";
    }
    return line + ": ended differently, " + ms(later >= 0 ? later : -later) +
           (later >= 0 ? " later" : " sooner") + " than " + (a.playedMs >= 0 ? "played" : "meant") +
           " (alike: up to " + ms(OutcomeComparison::kBackLater.count()) + " later, " +
           ms(OutcomeComparison::kBackSooner.count()) + " sooner)";
}

}  // namespace

// Numbers are one more than the index into kAll, and 0 means no client. A number past the table
// keeps its digits, which also keeps the lookup within bounds.
std::string ReplayReport::clientName(uint8_t number) {
    constexpr size_t kCount = sizeof tembro::clients::kAll / sizeof tembro::clients::kAll[0];
    if (number >= 1 && number <= kCount) {
        return tembro::clients::kAll[number - 1].name;
    }
    return number == 0 ? "none" : "client " + std::to_string(number);
}

std::string ReplayReport::speedName(double speed) {
    if (std::isinf(speed)) {
        return "max";
    }
    char text[32];
    snprintf(text, sizeof text, "%g", speed);
    return text;
}

std::string ReplayReport::text(const Facts& facts, const OutcomeComparison::Result& result) {
    std::string out = (facts.played.count() >= 0 ? "replay of " : "comparison with ") + facts.file +
                      ": " + std::to_string(facts.records) + " records of the " +
                      (facts.recordedAt == RecordedAt::Daemon ? "daemon's" : "co-processor's") +
                      " end, " + seconds(facts.from, 3) + " to " + seconds(facts.to, 3) + " s";
    if (facts.played.count() >= 0) {
        out += ", at speed " + speedName(facts.speed) + ", clients reading " +
               (facts.readsAsRecorded ? "as recorded" : "at once") + "; played in " +
               seconds(facts.played, 2) + " s";
    }
    out += "\n";
    char row[160];
    // The heading and the rows below use the same widths, 6, 40, 9 and 9; change them together or
    // the columns no longer line up.
    snprintf(row, sizeof row, "  %-6s %-40s %9s %9s\n", "client", "outcome", "recorded", "now");
    out += row;
    for (const OutcomeComparison::Count& count : result.counts) {
        snprintf(row, sizeof row, "  %-6s %-40s %9zu %9zu\n", clientName(count.client).c_str(),
                 outcomeName(count.outcome).c_str(), count.recorded, count.now);
        out += row;
    }
    for (const OutcomeComparison::Absence& absence : result.absences) {
        out += absenceLine(absence) + "\n";
    }
    if (result.differences.empty()) {
        // same() covers more than the frames: it can be false with no differing frame, when the
        // line came back differently.
        out += result.same() ? "the outcomes are the same, frame by frame\n"
                             : "the outcomes are the same, frame by frame, but not how the "
                               "line came back\n";
    } else {
        const size_t listed = std::min(result.differences.size(), kListed);
        out += std::to_string(result.differences.size()) + " frames differ" +
               (listed < result.differences.size() ? "; the first " + std::to_string(listed)
                                                   : std::string()) +
               ":\n";
        for (size_t i = 0; i < listed; ++i) {
            const OutcomeComparison::Difference& d = result.differences[i];
            // Six decimals keep the full microsecond, so that frames close together stay
            // distinguishable.
            out += "  " + seconds(d.at, 6) + " s  " + directionName(d.direction) + "  type " +
                   typeName(d.type) + "  recorded " + side(d.recorded) + "; now " + side(d.now) +
                   "\n";
        }
    }
    if (timed(facts, result)) {
        out += "timing: |replayed - recorded| gap between timed frames, over " +
               std::to_string(result.timing.gaps) + " gaps: median " +
               milliseconds(result.timing.median) + " ms, 99th percentile " +
               milliseconds(result.timing.p99) + " ms\n";
    }
    // Dropped records cannot take part in the comparison, so their number is given as a limit on
    // the verdict above.
    if (facts.lostRecorded > 0) {
        out += "note: the recording's monitor dropped " + std::to_string(facts.lostRecorded) +
               " records, which it cannot show\n";
    }
    if (facts.lostNow > 0) {
        out += "note: the replay's capture dropped " + std::to_string(facts.lostNow) +
               " records, which it cannot show\n";
    }
    for (const std::string& note : facts.notes) {
        out += "note: " + note + "\n";
    }
    return out;
}

// The ordered type keeps the keys in the order they are set here.
std::string ReplayReport::json(const Facts& facts, const OutcomeComparison::Result& result) {
    nlohmann::ordered_json report;
    report["file"] = facts.file;
    report["recorded_at"] = facts.recordedAt == RecordedAt::Daemon ? "daemon" : "co-processor";
    report["records"] = facts.records;
    report["from_s"] = static_cast<double>(facts.from.count()) / 1e6;
    report["to_s"] = static_cast<double>(facts.to.count()) / 1e6;
    // Without a replay these three keys are absent, not null, so a consumer has to test for them.
    if (facts.played.count() >= 0) {
        report["speed"] = speedName(facts.speed);
        report["reads"] = facts.readsAsRecorded ? "as recorded" : "at once";
        report["played_s"] = static_cast<double>(facts.played.count()) / 1e6;
    }
    nlohmann::ordered_json outcomes = nlohmann::ordered_json::array();
    for (const OutcomeComparison::Count& count : result.counts) {
        outcomes.push_back({{"client", clientName(count.client)},
                            {"outcome", outcomeName(count.outcome)},
                            {"recorded", count.recorded},
                            {"now", count.now}});
    }
    report["outcomes"] = outcomes;
    report["same"] = result.same();
    // The full number, while the array below stops at kListed; a larger number here than entries
    // there shows that the list was cut.
    report["differing_frames"] = result.differences.size();
    nlohmann::ordered_json differences = nlohmann::ordered_json::array();
    for (size_t i = 0; i < std::min(result.differences.size(), kListed); ++i) {
        const OutcomeComparison::Difference& d = result.differences[i];
        differences.push_back({{"time_s", static_cast<double>(d.at.count()) / 1e6},
                               {"direction", directionName(d.direction)},
                               {"type", typeName(d.type)},
                               {"recorded", sideJson(d.recorded)},
                               {"now", sideJson(d.now)}});
    }
    report["differences"] = differences;
    nlohmann::ordered_json absences = nlohmann::ordered_json::array();
    // Unknown durations, negative in the result, become null, so that no consumer takes -1 for a
    // time.
    auto known = [](long long value) -> nlohmann::ordered_json {
        return value >= 0 ? nlohmann::ordered_json(value) : nullptr;
    };
    for (const OutcomeComparison::Absence& a : result.absences) {
        absences.push_back({{"time_s", static_cast<double>(a.at.count()) / 1e6},
                            {"gone_in_window", a.goneInWindow},
                            {"back_in_window", a.backInWindow},
                            {"why_recorded", a.whyRecorded},
                            {"why_now", a.whyNow},
                            {"recorded_ms", known(a.recordedMs)},
                            {"played_ms", known(a.playedMs)},
                            {"now_ms", known(a.nowMs)},
                            {"ended_alike", a.endedAlike}});
    }
    report["absences"] = absences;
    if (timed(facts, result)) {
        report["timing"] = {{"gaps", result.timing.gaps},
                            {"median_ms", static_cast<double>(result.timing.median.count()) / 1e3},
                            {"p99_ms", static_cast<double>(result.timing.p99.count()) / 1e3}};
    } else {
        report["timing"] = nullptr;
    }
    report["lost_records"] = {{"recorded", facts.lostRecorded}, {"now", facts.lostNow}};
    report["notes"] = facts.notes;
    // An indent of -1 puts everything on one line. Bytes that are not valid UTF-8, which a file
    // name may hold, are replaced; the default handler would throw and the report would be lost.
    return report.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}
