/*
 * Keeps one colour transition per panel and updates it from the records a plug-in writes. The
 * vectors panelIds and states share layout order, and indexOfId leads from a record's id to that
 * index. A frame goes through prepare(), the plug-in's writes and then apply(); shown() works a
 * colour out on demand from the stored transition and changes nothing.
 */
#include "platform/fxhost/FrameApplier.h"

#include <algorithm>

namespace fxhost {

namespace {

int clampComponent(int value) {
    return std::min(255, std::max(0, value));
}

}  // namespace

FrameApplier::FrameApplier(const LayoutData& layout) {
    for (int i = 0; layout.panels != nullptr && i < layout.nPanels; ++i) {
        const int id = layout.panels[i].panelId;
        // A repeated id keeps its first index here but still takes a place in panelIds, so
        // positions stay those of the layout.
        indexOfId.emplace(id, static_cast<int>(panelIds.size()));
        panelIds.push_back(id);
    }
    states.assign(panelIds.size(), PanelState{{0, 0, 0}, {0, 0, 0}, 0.0, 0.0});
    output.resize(panelIds.size() + kGuardRecords);
}

PanelOutput_t* FrameApplier::prepare() {
    std::fill(output.begin(), output.end(),
              PanelOutput_t{kSentinel, kSentinel, kSentinel, kSentinel, kSentinel});
    return output.data();
}

bool FrameApplier::isIdOnly(const PanelOutput_t& record) {
    return record.red == kSentinel && record.green == kSentinel && record.blue == kSentinel &&
           record.transTime == kSentinel;
}

FrameApplier::FrameReport FrameApplier::apply(int count, double now) {
    FrameReport report;
    // The guards are tested whatever the count says, since a plug-in can write too far and still
    // return a count within the room.
    for (size_t g = panelIds.size(); g < output.size(); ++g) {
        const PanelOutput_t& guard = output[g];
        if (guard.panelId != kSentinel || !isIdOnly(guard)) {
            report.overrun = true;
        }
    }
    if (count < 0 || count > room()) {
        report.badCount = true;
        count = std::max(0, std::min(count, room()));
    }
    report.records = count;
    for (int j = 0; j < count; ++j) {
        const PanelOutput_t& r = output[j];
        const auto found = indexOfId.find(r.panelId);
        if (found == indexOfId.end()) {
            ++report.unknownIds;
            continue;
        }
        if (isIdOnly(r)) {
            ++report.idOnly;
            continue;
        }
        if (r.red == kSentinel || r.green == kSentinel || r.blue == kSentinel ||
            r.transTime == kSentinel) {
            ++report.partial;
            continue;
        }
        PanelState& state = states[found->second];
        // Has to come first: shown() reads the old from, to, start and duration, which the next
        // lines overwrite.
        state.from = shown(found->second, now);
        state.to = Colour{clampComponent(r.red), clampComponent(r.green), clampComponent(r.blue)};
        state.start = now;
        state.duration = r.transTime > 0 ? r.transTime * kTransitionUnitSeconds : 0.0;
        ++report.coloured;
    }
    return report;
}

FrameApplier::Colour FrameApplier::shown(int index, double now) const {
    const PanelState& state = states[index];
    if (state.duration <= 0.0 || now >= state.start + state.duration) {
        return state.to;
    }
    const double t = std::max(0.0, (now - state.start) / state.duration);
    // Components lie in 0 to 255, so adding 0.5 and truncating rounds to the nearest: 0 to 255 at
    // t = 0.5 gives 127.5 + 0.5 = 128.
    const auto mix = [t](int a, int b) { return static_cast<int>(a + (b - a) * t + 0.5); };
    return Colour{mix(state.from.red, state.to.red), mix(state.from.green, state.to.green),
                  mix(state.from.blue, state.to.blue)};
}

}  // namespace fxhost
