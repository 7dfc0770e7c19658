/*
 * Hands the turn from waiter to waiter in order of arrival: join lends a waiter a flag and queues
 * it, giveOn takes the front one and raises its flag, and done returns the flag for reuse.
 */
#include "tembrolink/TurnQueue.h"

#include <algorithm>
#include <utility>

int TurnQueue::join(Waiter& waiter) {
    if (spare.empty()) {
        auto made = std::make_unique<EventFlag>();
        const int opened = made->open();
        if (opened != 0) {
            return opened;
        }
        spare.push_back(std::move(made));
    }
    waiter.flag = std::move(spare.back());
    spare.pop_back();
    waiter.given = false;
    line.push_back(&waiter);
    return 0;
}

void TurnQueue::leave(Waiter& waiter) {
    line.erase(std::remove(line.begin(), line.end(), &waiter), line.end());
}

bool TurnQueue::giveOn() {
    if (line.empty()) {
        return false;
    }
    Waiter* next = line.front();
    line.pop_front();
    next->given = true;
    next->flag->raise();
    return true;
}

void TurnQueue::done(Waiter& waiter) {
    if (waiter.flag) {
        // Lowered before it is kept, so the next waiter does not find it raised.
        waiter.flag->lower();
        spare.push_back(std::move(waiter.flag));
    }
}
