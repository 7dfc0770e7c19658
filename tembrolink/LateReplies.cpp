/*
 * A fixed ring pairs reply types with the end of their holds; a free entry has type -1, so lookups
 * turn away negative types.
 */
#include "tembrolink/LateReplies.h"

void LateReplies::remember(int type, Clock::time_point holdEnd) {
    if (type < 0) {
        return;
    }
    for (Entry& entry : entries) {
        // Refreshing in place keeps one entry per type, which lets take stop at the first match.
        if (entry.type == type) {
            entry.holdEnd = holdEnd;
            return;
        }
    }
    entries[next] = Entry{type, holdEnd};
    next = (next + 1) % kRemembered;
}

bool LateReplies::take(int type) {
    for (Entry& entry : entries) {
        if (type >= 0 && entry.type == type) {
            entry = Entry{};
            return true;
        }
    }
    return false;
}

bool LateReplies::holds(int type, Clock::time_point now) const {
    const Entry* entry = find(type);
    // At holdEnd itself the hold is over, but the entry stays, so take still finds it.
    return entry != nullptr && now < entry->holdEnd;
}

LateReplies::Clock::time_point LateReplies::holdEnd(int type) const {
    const Entry* entry = find(type);
    return entry != nullptr ? entry->holdEnd : Clock::time_point::min();
}

void LateReplies::clear() {
    entries.fill(Entry{});
}

const LateReplies::Entry* LateReplies::find(int type) const {
    for (const Entry& entry : entries) {
        if (type >= 0 && entry.type == type) {
            return &entry;
        }
    }
    return nullptr;
}
